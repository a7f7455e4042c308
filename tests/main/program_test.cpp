// Runs the built program, and a probe built from the same entry point with
// handlers the test controls, as black boxes.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <sstream>

#include "marrowfen/version.h"
#include "support/child_process.h"
#include "support/process.h"
#include "support/test_support.h"

namespace marrowfen::cli {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// The program with a configuration directory of its own that nothing has made yet.
struct ProgramRun {
  testing::TempDir dir;
  std::filesystem::path config_dir() const { return dir / "config"; }

  testing::ProcessResult operator()(const char* program, std::vector<std::string> args,
                                    std::vector<std::pair<std::string, std::optional<std::string>>> env = {},
                                    testing::ProcessOptions options = {}) const {
    options.args = {program};
    options.args.insert(options.args.end(), args.begin(), args.end());
    options.env = {{"MARROWFEN_CONNECT_CONFIG_DIR", config_dir().string()},
                   {"XDG_CONFIG_HOME", (dir / "xdg").string()},
                   {"HOME", (dir / "home").string()},
                   {"DISPLAY", std::nullopt},
                   {"WAYLAND_DISPLAY", std::nullopt},
                   {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string()}};
    options.env.insert(options.env.end(), env.begin(), env.end());
    options.stdin_text = "";
    options.timeout = std::chrono::seconds(30);
    return testing::run_process(options);
  }
};

TEST(ProgramGrammar, ParseErrorsEndWithStatusTwoBeforeAnythingElse) {
  const std::vector<std::string> cases[] = {
      {"login"},
      {"login", "--name", "desk"},
      {"login", "--email"},
      {"pair", "--code", "123"},
      {"run", "--verbose"},
      {"run", "extra"},
      {"--=x", "run"},
      {"login", "--=x"},
      {"print"},
      {"--bogus"},
      {"--verbose=1", "run"},
      {"status", "--json=1"},
      {"status", "everything"},
  };
  for (const auto& args : cases) {
    ProgramRun program;
    const auto result = program(MARROWFEN_CONNECT_PATH, args);
    const std::string label = ::testing::PrintToString(args);
    EXPECT_EQ(result.exit_status, 2) << label << "\n" << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "") << label;
    EXPECT_THAT(result.stderr_text, StartsWith("usage: marrowfen-connect")) << label;
    EXPECT_THAT(result.stderr_text, HasSubstr("\nmarrowfen-connect")) << label;
    EXPECT_EQ(std::count(result.stderr_text.begin(), result.stderr_text.end(), '\n'), 2) << label << result.stderr_text;
    EXPECT_FALSE(std::filesystem::exists(program.config_dir())) << label;
  }
}

TEST(ProgramGrammar, HelpGoesToStandardOutputUnderTheProgramsOwnName) {
  ProgramRun program;
  const std::filesystem::path renamed = program.dir / "some-other-name";
  std::filesystem::create_symlink(MARROWFEN_CONNECT_PATH, renamed);
  const struct {
    std::vector<std::string> args;
    std::string usage;
  } cases[] = {
      {{"--help"}, "usage: marrowfen-connect [-h] [--verbose]"},
      {{"-h"}, "usage: marrowfen-connect [-h] [--verbose]"},
      {{"login", "-h"}, "usage: marrowfen-connect login [-h] [--server SERVER] --email EMAIL"},
      {{"pair", "--help"}, "usage: marrowfen-connect pair [-h] --server SERVER --code CODE"},
      {{"--verb", "run", "--he"}, "usage: marrowfen-connect run [-h]"},
      {{"status", "--help"}, "usage: marrowfen-connect status [-h] [--json]"},
  };
  for (const auto& c : cases) {
    const auto result = program(renamed.c_str(), c.args);
    const std::string label = ::testing::PrintToString(c.args);
    EXPECT_EQ(result.exit_status, 0) << label << result.stderr_text;
    EXPECT_THAT(result.stdout_text, StartsWith(c.usage)) << label;
    EXPECT_THAT(result.stdout_text, HasSubstr("-h, --help")) << label;
    EXPECT_EQ(result.stderr_text, "") << label;
  }
  const auto error = program(renamed.c_str(), {"run", "extra"});
  EXPECT_THAT(error.stderr_text, StartsWith("usage: marrowfen-connect run"));
}

TEST(ProgramGrammar, AbbreviationsAndValuesReachTheHandler) {
  const struct {
    std::vector<std::string> args;
    std::string echoed;
  } cases[] = {
      {{"--verb", "login", "--warehouse=7", "--em=x"},
       std::string("verbose=1 command='login' server='") + BUILT_IN_SERVER_URL +
           "' email='x' name=none warehouse_id='7' code=none"},
      {{"login", "--email=", "--server=", "--name", "", "--warehouse-id="},
       "verbose=0 command='login' server='' email='' name='' warehouse_id='' code=none"},
      {{"pair", "--code", "1", "--server", "http://127.0.0.1:1", "--code=2", "--c", "3", "--na=Front desk"},
       "verbose=0 command='pair' server='http://127.0.0.1:1' email=none name='Front desk' warehouse_id=none "
       "code='3'"},
      {{"run"}, "verbose=0 command='run' server=none email=none name=none warehouse_id=none code=none"},
  };
  for (const auto& c : cases) {
    ProgramRun program;
    const auto result = program(ENTRY_PROBE_PATH, c.args, {{"PROBE_MODE", "echo"}});
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, c.echoed + "\n");
  }

  // The real program takes the same abbreviations (whatever its handler then does).
  ProgramRun program;
  const auto result = program(MARROWFEN_CONNECT_PATH, {"login", "--warehouse=7", "--em=x"});
  EXPECT_NE(result.exit_status, 2) << result.stderr_text;
  EXPECT_THAT(result.stderr_text, ::testing::Not(StartsWith("usage:")));
}

TEST(ProgramEntry, HeadlessLoggingFormatAndLevel) {
  const std::regex line(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} (DEBUG|INFO) marrowfen_connect(\.discovery)?: .*)");
  for (const bool verbose : {false, true}) {
    ProgramRun program;
    testing::ProcessOptions options;
    options.interrupt_when_stderr_contains = "Listening for printer discovery";
    std::vector<std::string> args = {"run"};
    if (verbose) args.insert(args.begin(), "--verbose");
    const auto result = program(ENTRY_PROBE_PATH, args, {{"PROBE_MODE", "wait"}}, options);
    EXPECT_EQ(result.exit_status, 0) << result.stderr_text;
    EXPECT_EQ(result.stdout_text, "");
    std::vector<std::string> lines;
    std::istringstream in(result.stderr_text);
    for (std::string text; std::getline(in, text);) {
      EXPECT_TRUE(std::regex_match(text, line)) << text;
      lines.push_back(text.substr(24));
    }
    std::vector<std::string> expected = {
        "INFO marrowfen_connect.discovery: Listening for printer discovery responses on UDP 46001.",
        "INFO marrowfen_connect: Stopping Marrowfen Connect."};
    if (verbose) expected.insert(expected.begin(), "DEBUG marrowfen_connect: Heartbeat sent; 0 local printer(s) available.");
    EXPECT_EQ(lines, expected);
  }
}

TEST(ProgramEntry, EndingsOfTheHandler) {
  const struct {
    const char* mode;
    int status;
    std::string stderr_end;  // what standard error ends with
  } cases[] = {
      {"wait", 0, "INFO marrowfen_connect: Stopping Marrowfen Connect.\n"},           // Stopped after clean-up
      {"wait-return", 0, "INFO marrowfen_connect: Stopping Marrowfen Connect.\n"},    // returns after the stop
      {"throw", 1, "marrowfen-connect: error: Marrowfen Connect is not signed in.\n"},
      {"throw-other", 1, "\n"},  // a failure of no known type still gets its error line
      // Outside words stay on their line, reach the terminal without escape
      // sequences, and URLs in them without their secrets.
      {"throw-outside", 1,
       "INFO marrowfen_connect: Discovered local printer Bay\\x1b]0;owned\\x07\\nINFO marrowfen_connect: forged at "
       "http://10.0.0.7:8100.\n"
       "marrowfen-connect: error: Printer said \\x1b[2J\\r\\nforged; see https://s3.example/l.pdf\n"},
  };
  for (const auto& c : cases) {
    ProgramRun program;
    testing::ProcessOptions options;
    options.interrupt_when_stderr_contains = "Listening for printer discovery";
    const auto result = program(ENTRY_PROBE_PATH, {"run"}, {{"PROBE_MODE", c.mode}}, options);
    EXPECT_EQ(result.exit_status, c.status) << c.mode << "\n" << result.stderr_text;
    EXPECT_THAT(result.stderr_text, ::testing::EndsWith(c.stderr_end)) << c.mode;
    EXPECT_FALSE(result.timed_out) << c.mode;
    if (c.status != 0 && std::string(c.mode) != "throw-outside") {
      EXPECT_THAT(result.stderr_text, StartsWith("marrowfen-connect: error: ")) << c.mode;
    }
  }
}

TEST(ProgramEntry, AHandlersOwnExitStatusEndsTheProgram) {
  ProgramRun program;
  const auto result = program(ENTRY_PROBE_PATH, {"status"}, {{"PROBE_MODE", "checks-failed"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.stdout_text, "FAILED   service\n");
  EXPECT_EQ(result.stderr_text, "");
}

// Each stop signal stops the command: it ends with status 0 once its clean-up
// is done; and while a clean-up hangs, a second stop signal of any kind ends
// the program at once, with status 0.
TEST(ProgramEntry, StopSignalsEndTheCommandAndASecondOneEndsAStuckCleanUp) {
  const struct {
    const char* name;
    int first, second;
  } cases[] = {
      {"Ctrl-C twice", SIGINT, SIGINT},
      {"SIGTERM twice", SIGTERM, SIGTERM},
      {"SIGHUP, then Ctrl-C", SIGHUP, SIGINT},
      {"Ctrl-C, then SIGTERM", SIGINT, SIGTERM},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (const char* mode : {"wait-return", "stuck"}) {
      SCOPED_TRACE(mode);
      ProgramRun program;
      testing::ChildProcess probe(testing::ChildOptions{
          .args = {ENTRY_PROBE_PATH, "run"},
          .env = {{"PROBE_MODE", mode}, {"MARROWFEN_CONNECT_CONFIG_DIR", program.config_dir().string()}},
          .stdout_path = program.dir / "output"});
      ASSERT_THAT(probe.wait_for("Listening for printer discovery"), HasSubstr("Listening for printer discovery"));
      probe.signal(c.first);
      ASSERT_THAT(probe.wait_for("Stopping Marrowfen Connect."), HasSubstr("Stopping Marrowfen Connect."));
      if (std::string(mode) == "stuck") {
        EXPECT_FALSE(probe.poll()) << "the first signal leaves the clean-up running";
        probe.signal(c.second);
      }
      EXPECT_EQ(probe.wait(10.0), 0) << probe.out();
    }
  }
}

// A command started with a stop signal ignored: a shell without job control
// starts a background command with SIGINT ignored, and scripts stop it with
// SIGINT all the same; nohup starts it with SIGHUP ignored, which stays so.
TEST(ProgramEntry, StopSignalsInheritedAsIgnored) {
  const struct {
    const char* name;
    const char* ignored;   // for the shell's trap
    int signal;
    bool stops;
  } cases[] = {
      {"SIGINT ignored, as for a background job", "INT", SIGINT, true},
      {"SIGTERM ignored", "TERM", SIGTERM, true},
      {"SIGHUP ignored, as under nohup", "HUP", SIGHUP, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramRun program;
    testing::ChildProcess probe(testing::ChildOptions{
        .args = {"sh", "-c", std::string("trap '' ") + c.ignored + "; exec \"$0\" run", ENTRY_PROBE_PATH},
        .env = {{"PROBE_MODE", "wait-return"}, {"MARROWFEN_CONNECT_CONFIG_DIR", program.config_dir().string()}},
        .stdout_path = program.dir / "output"});
    ASSERT_THAT(probe.wait_for("Listening for printer discovery"), HasSubstr("Listening for printer discovery"));
    probe.signal(c.signal);
    if (c.stops) {
      EXPECT_EQ(probe.wait(10.0), 0) << probe.out();
      EXPECT_THAT(probe.out(), HasSubstr("Stopping Marrowfen Connect."));
    } else {
      EXPECT_EQ(probe.wait(0.5), -1) << "ended by an ignored signal: " << probe.out();
      probe.signal(SIGINT);
      EXPECT_EQ(probe.wait(10.0), 0) << probe.out();
    }
  }
}

TEST(ProgramEntry, DesktopRoad) {
  ProgramRun program;
  // Without a desktop in the build the road says so, names the commands and fails.
  auto result = program(ENTRY_PROBE_PATH, {"--verbose"}, {{"PROBE_MODE", "none"}});
  EXPECT_EQ(result.exit_status, 1);
  EXPECT_EQ(result.stderr_text,
            "marrowfen-connect: error: this build has no desktop; use one of the commands login, pair, run, status, "
            "test-label or service.\n");
  // With one, the status is 0 whatever its event loop returned, and nothing is logged.
  result = program(ENTRY_PROBE_PATH, {"--verbose"}, {{"PROBE_MODE", "desktop"}});
  EXPECT_EQ(result.exit_status, 0);
  EXPECT_EQ(result.stdout_text, "desktop started\n");
  EXPECT_EQ(result.stderr_text, "");
}

TEST(ProgramEntry, RunWithNothingStoredFails) {
  for (const std::vector<std::string>& args : {std::vector<std::string>{"run"}, {"--verb", "run"}}) {
    ProgramRun program;
    const auto result = program(MARROWFEN_CONNECT_PATH, args);
    EXPECT_EQ(result.exit_status, 1) << result.stderr_text;
    EXPECT_THAT(result.stderr_text, HasSubstr("Marrowfen Connect is not signed in.\n"));
    EXPECT_FALSE(result.timed_out);
  }
}

}  // namespace
}  // namespace marrowfen::cli
