#include "main/command_line.h"

#include <gtest/gtest.h>

#include "main/commands.h"
#include "main/service_commands.h"
#include "marrowfen/version.h"

namespace marrowfen::cli {

// Parsing never reaches the handlers.
void account_login(const Options&) { FAIL(); }
void pair(const Options&) { FAIL(); }
void run(const Options&) { FAIL(); }
int status(const Options&) {
  ADD_FAILURE();
  return 1;
}
void service_install(const Options&) { FAIL(); }
void service_uninstall(const Options&) { FAIL(); }
void service_pair(const Options&) { FAIL(); }
void service_login(const Options&) { FAIL(); }
int service_status(const Options&) {
  ADD_FAILURE();
  return 1;
}
void service_remove(const Options&) { FAIL(); }
void service_run(const Options&) { FAIL(); }
int test_label(const Options&) {
  ADD_FAILURE();
  return 1;
}

namespace {

using Kind = ParseResult::Kind;
using Args = std::vector<std::string>;
using Opt = std::optional<std::string>;

struct Parsed {
  bool verbose;
  Opt command, server, email, name, warehouse_id, code;
  bool json = false;
  Opt subcommand = {};
  Opt printer = {};
};

TEST(ParseArguments, AcceptedCommandLines) {
  const std::string built_in = BUILT_IN_SERVER_URL;
  const struct {
    Args args;
    Parsed expected;
  } cases[] = {
      {{}, {false, {}, {}, {}, {}, {}, {}}},
      {{"--verbose"}, {true, {}, {}, {}, {}, {}, {}}},
      {{"--verb", "run"}, {true, "run", {}, {}, {}, {}, {}}},
      {{"--v", "--verbose", "run"}, {true, "run", {}, {}, {}, {}, {}}},
      {{"run"}, {false, "run", {}, {}, {}, {}, {}}},
      {{"login", "--email", "a@example.com"}, {false, "login", built_in, "a@example.com", {}, {}, {}}},
      {{"login", "--warehouse=7", "--em=x"}, {false, "login", built_in, "x", {}, "7", {}}},
      {{"login", "--email=", "--name=", "--server="}, {false, "login", "", "", "", {}, {}}},
      {{"login", "--email", "", "--name", "a b"}, {false, "login", built_in, "", "a b", {}, {}}},
      {{"login", "--email", "first", "--e", "second", "--email=last"}, {false, "login", built_in, "last", {}, {}, {}}},
      {{"login", "--email", "x", "--warehouse-id", "-5", "--s", "https://s.example"},
       {false, "login", "https://s.example", "x", {}, "-5", {}}},
      {{"login", "--email", "a=b", "--name", "-"}, {false, "login", built_in, "a=b", "-", {}, {}}},
      {{"pair", "--server", "http://127.0.0.1:9", "--code", "K3Y", "--n", "desk"},
       {false, "pair", "http://127.0.0.1:9", {}, "desk", {}, "K3Y"}},
      {{"--", "run"}, {false, "run", {}, {}, {}, {}, {}}},
      {{"run", "--"}, {false, "run", {}, {}, {}, {}, {}}},
      {{"status"}, {false, "status", {}, {}, {}, {}, {}}},
      {{"--verbose", "status", "--j", "--json"}, {true, "status", {}, {}, {}, {}, {}, true}},
      {{"service", "pair", "--server", "https://s.example", "--code", "K3Y"},
       {false, "service", "https://s.example", {}, {}, {}, "K3Y", false, "pair"}},
      {{"--verbose", "service", "login", "--em", "a@example.com", "--warehouse=7"},
       {true, "service", built_in, "a@example.com", {}, "7", {}, false, "login"}},
      {{"service", "status", "--json"}, {false, "service", {}, {}, {}, {}, {}, true, "status"}},
      {{"service", "remove"}, {false, "service", {}, {}, {}, {}, {}, false, "remove"}},
      {{"service", "--", "run"}, {false, "service", {}, {}, {}, {}, {}, false, "run"}},
      {{"test-label", "--printer", "Dock A"}, {false, "test-label", {}, {}, {}, {}, {}, false, {}, "Dock A"}},
      {{"test-label", "--p=http://10.0.0.7:8100|Dock"},
       {false, "test-label", {}, {}, {}, {}, {}, false, {}, "http://10.0.0.7:8100|Dock"}},
  };
  for (const auto& c : cases) {
    const auto result = parse_arguments(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(result.kind, Kind::options) << label << "\n" << result.text;
    const Options& o = result.options;
    EXPECT_EQ(o.verbose, c.expected.verbose) << label;
    EXPECT_EQ(o.command, c.expected.command) << label;
    EXPECT_EQ(o.server, c.expected.server) << label;
    EXPECT_EQ(o.email, c.expected.email) << label;
    EXPECT_EQ(o.name, c.expected.name) << label;
    EXPECT_EQ(o.warehouse_id, c.expected.warehouse_id) << label;
    EXPECT_EQ(o.code, c.expected.code) << label;
    EXPECT_EQ(o.json, c.expected.json) << label;
    EXPECT_EQ(o.subcommand, c.expected.subcommand) << label;
    EXPECT_EQ(o.printer, c.expected.printer) << label;
  }
}

TEST(ParseArguments, Errors) {
  // Each case: the arguments and a text the error line must hold.
  const struct {
    Args args;
    std::string usage_of;
    std::string error;
  } cases[] = {
      {{"login"}, "marrowfen-connect login", "--email"},
      {{"pair", "--server", "s"}, "marrowfen-connect pair", "--code"},
      {{"pair", "--code", "c"}, "marrowfen-connect pair", "--server"},
      {{"run", "--verbose"}, "marrowfen-connect run", "--verbose"},
      {{"run", "extra"}, "marrowfen-connect run", "extra"},
      {{"run", "--v"}, "marrowfen-connect run", "--v"},
      {{"Run"}, "marrowfen-connect", "Run"},
      {{"ru"}, "marrowfen-connect", "ru"},
      {{"stat"}, "marrowfen-connect", "invalid command 'stat' (choose from login, pair, run, status, test-label, service)"},
      {{"status", "--json=yes"}, "marrowfen-connect status", "option --json takes no value"},
      {{"test-label"}, "marrowfen-connect test-label", "--printer"},
      {{"test-label", "--printer"}, "marrowfen-connect test-label", "--printer"},
      {{"status", "--verbose"}, "marrowfen-connect status", "--verbose"},
      {{"--json", "status"}, "marrowfen-connect", "--json"},
      {{"--bogus"}, "marrowfen-connect", "--bogus"},
      {{"-v", "run"}, "marrowfen-connect", "-v"},
      {{"--=x"}, "marrowfen-connect", "ambiguous"},
      {{"login", "--=x", "--email", "e"}, "marrowfen-connect login", "ambiguous"},
      {{"login", "--email"}, "marrowfen-connect login", "--email"},
      {{"login", "--email", "--name", "n"}, "marrowfen-connect login", "--email"},
      {{"login", "--email", "--", "x"}, "marrowfen-connect login", "--email"},
      {{"login", "--email", "x", "--bogus"}, "marrowfen-connect login", "--bogus"},
      {{"login", "--email", "x", "--", "--name"}, "marrowfen-connect login", "--name"},
      {{"--verbose=yes", "run"}, "marrowfen-connect", "--verbose"},
      {{"run", "run"}, "marrowfen-connect run", "run"},
      {{"login", "--email", "x", "pair"}, "marrowfen-connect login", "pair"},
      {{"service"}, "marrowfen-connect service",
       "a command is required (choose from install, pair, login, status, remove, uninstall, run)"},
      {{"service", "serv"}, "marrowfen-connect service", "invalid command 'serv'"},
      {{"service", "--json", "status"}, "marrowfen-connect service", "--json"},
      {{"service", "pair", "--server", "s"}, "marrowfen-connect service pair", "--code"},
      {{"service", "login"}, "marrowfen-connect service login", "--email"},
      {{"service", "run", "extra"}, "marrowfen-connect service run", "extra"},
      {{"service", "run", "--verbose"}, "marrowfen-connect service run", "--verbose"},
      {{"service", "status", "remove"}, "marrowfen-connect service status", "remove"},
  };
  for (const auto& c : cases) {
    const auto result = parse_arguments(c.args);
    const std::string label = ::testing::PrintToString(c.args);
    ASSERT_EQ(result.kind, Kind::error) << label;
    const auto newline = result.text.find('\n');
    ASSERT_NE(newline, std::string::npos) << label;
    const std::string usage = result.text.substr(0, newline);
    const std::string error = result.text.substr(newline + 1);
    EXPECT_EQ(usage.rfind("usage: " + c.usage_of + " ", 0), 0u) << label << "\n" << result.text;
    EXPECT_EQ(error.rfind(c.usage_of + ": error: ", 0), 0u) << label << "\n" << result.text;
    EXPECT_NE(error.find(c.error), std::string::npos) << label << "\n" << result.text;
    EXPECT_EQ(std::count(result.text.begin(), result.text.end(), '\n'), 2) << label << "\n" << result.text;
  }
}

TEST(ParseArguments, HelpAtEachLevel) {
  const struct {
    Args args;
    std::string text;
  } cases[] = {
      {{"--help"},
       "usage: marrowfen-connect [-h] [--verbose] [{login,pair,run,status,test-label,service} ...]\n\n"
       "commands:\n  login\n  pair\n  run\n  status\n  test-label\n  service\n\n"
       "options:\n  -h, --help\n  --verbose\n"},
      {{"login", "-h"},
       "usage: marrowfen-connect login [-h] [--server SERVER] --email EMAIL [--name NAME] [--warehouse-id WAREHOUSE_ID]\n\n"
       "options:\n  -h, --help\n  --server SERVER\n  --email EMAIL\n  --name NAME\n  --warehouse-id WAREHOUSE_ID\n"},
      {{"pair", "--he"},
       "usage: marrowfen-connect pair [-h] --server SERVER --code CODE [--name NAME]\n\n"
       "options:\n  -h, --help\n  --server SERVER\n  --code CODE\n  --name NAME\n"},
      {{"--verbose", "run", "--h"}, "usage: marrowfen-connect run [-h]\n\noptions:\n  -h, --help\n"},
      {{"status", "-h", "--json"}, "usage: marrowfen-connect status [-h] [--json]\n\noptions:\n  -h, --help\n  --json\n"},
      {{"test-label", "--help"},
       "usage: marrowfen-connect test-label [-h] --printer PRINTER\n\noptions:\n  -h, --help\n  --printer PRINTER\n"},
      {{"service", "--help"},
       "usage: marrowfen-connect service [-h] {install,pair,login,status,remove,uninstall,run} ...\n\n"
       "commands:\n  install\n  pair\n  login\n  status\n  remove\n  uninstall\n  run\n\noptions:\n  -h, --help\n"},
      {{"service", "login", "-h"},
       "usage: marrowfen-connect service login [-h] [--server SERVER] --email EMAIL [--name NAME] "
       "[--warehouse-id WAREHOUSE_ID]\n\n"
       "options:\n  -h, --help\n  --server SERVER\n  --email EMAIL\n  --name NAME\n  --warehouse-id WAREHOUSE_ID\n"},
  };
  for (const auto& c : cases) {
    const auto result = parse_arguments(c.args);
    EXPECT_EQ(result.kind, Kind::help) << ::testing::PrintToString(c.args);
    EXPECT_EQ(result.text, c.text) << ::testing::PrintToString(c.args);
  }
  // Help wins over what would be an error later on, as it is acted on when met.
  EXPECT_EQ(parse_arguments({"login", "extra", "-h"}).kind, Kind::help);
  EXPECT_EQ(parse_arguments({"-h", "bogus"}).kind, Kind::help);
  EXPECT_EQ(parse_arguments({"bogus", "-h"}).kind, Kind::error);
}

}  // namespace
}  // namespace marrowfen::cli
