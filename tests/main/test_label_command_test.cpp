// `test-label` against loopback stand-ins: a printer responder heard during a
// discovery round of a fraction of a second, and the printer service behind it.

#include "main/test_label_command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

#include "client/test_label.h"
#include "platform/json/json.h"
#include "platform/sync/stop.h"
#include "support/discovery_responder.h"
#include "support/loopback_server.h"

namespace marrowfen::cli {
namespace {

using ::testing::HasSubstr;

// A printer service named `name` on loopback, answering discovery and /print.
class LoopbackPrinter {
 public:
  // Without `answers` the printer stays silent in discovery, but its /print still works. A request
  // sent to it by mistake would therefore be recorded.
  explicit LoopbackPrinter(const std::string& name, bool answers = true)
      : _service([](httplib::Server& server) {
          server.Post("/print", [](const httplib::Request&, httplib::Response& response) {
            // This body comes back as the detail of the outcome, hence "succeeded: printed" in the
            // command's text.
            response.set_content("printed", "text/plain");
          });
        }),
        _responder(answers ? Json{{"type", "marrowfen_printer_discovery_response_v1"},
                                  {"ip", "127.0.0.1"},
                                  {"port", _service.port()},
                                  {"printer_name", name}}
                                 .dump()
                           : std::string()) {}

  TestLabelSettings settings() const {
    TestLabelSettings settings;
    // The messages for a printer that was not found quote this as "0.5 seconds", so the two have
    // to change together.
    settings.discovery_seconds = 0.5;
    settings.settle_seconds = 0.1;
    settings.discovery_network = _responder.network();
    return settings;
  }
  std::string endpoint() const { return _service.url(); }
  std::vector<testing::ReceivedRequest> prints() const { return _service.requests(); }

 private:
  // Has to stay above _responder, whose initialiser asks this server for its port.
  testing::LoopbackServer _service;
  testing::DiscoveryResponder _responder;
};

TEST(TestLabelCommand, PostsTheLabelToTheNamedPrinter) {
  LoopbackPrinter printer("Dock A");
  // Asked for in lower case on purpose: the result has to carry the printer's own spelling, "Dock
  // A".
  const TestLabelResult result = send_test_label("dock a", printer.settings());
  EXPECT_EQ(result.printer.name, "Dock A");
  EXPECT_EQ(result.outcome, (client::SubmissionOutcome{client::JobStatus::succeeded, "printed"}));
  ASSERT_EQ(printer.prints().size(), 1u);
  EXPECT_EQ(printer.prints()[0].files.find("file")->second.filename, client::TEST_LABEL_FILE_NAME);
  EXPECT_EQ(test_label_text(result),
            "Test label sent to Dock A at " + printer.endpoint() + ": succeeded: printed\n");
}

TEST(TestLabelCommand, SaysWhoAnsweredWhenThePrinterDidNot) {
  // The first message ends before the endpoint, as the port differs from run to run.
  const struct {
    const char* name;
    bool answers;
    std::string message;
  } cases[] = {
      {"another_printer", true, "no printer named \"Dock B\" answered within 0.5 seconds. Printers that answered: "
                                "Dock A at "},
      {"nobody", false,
       "no printer answered within 0.5 seconds. Is the printer service running on this network?"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPrinter printer("Dock A", c.answers);
    try {
      send_test_label("Dock B", printer.settings());
      // Reached only when nothing was thrown; without it a missing exception would go unnoticed.
      ADD_FAILURE() << "no failure";
    } catch (const std::runtime_error& failure) {
      EXPECT_THAT(failure.what(), HasSubstr(c.message));
    }
    EXPECT_TRUE(printer.prints().empty());
  }
}

// Ctrl-C (the command's stop) ends the round: nothing is printed.
TEST(TestLabelCommand, TheStopEndsTheRoundWithNothingPrinted) {
  LoopbackPrinter printer("Dock A");
  StopSource stop;
  // Requested before the call, so the test does not depend on timing. The call has to end with
  // Stopped, not with the report that no printer was found.
  stop.request_stop();
  EXPECT_THROW(send_test_label("Dock A", printer.settings(), stop.token()), Stopped);
  EXPECT_TRUE(printer.prints().empty());
}

// The three ways are tried in turn, and a later one counts only if those before it found nothing.
// "Dock" gives the two exact matches and leaves out "dock", while "DOCK" has no exact match and
// gives all three.
TEST(TestLabelCommand, ANameMatchesByKeyThenExactlyThenWithoutCase) {
  auto printer = [](const std::string& endpoint, const std::string& name) {
    // The key joins endpoint and name, so it can single out one of two printers with the same
    // name.
    return discovery::Printer{endpoint + "|" + name, name, endpoint, "", true, 0, ""};
  };
  // The last name has a capital É in UTF-8, and a case below asks for it with a small é, so
  // ignoring case has to reach beyond ASCII.
  const std::vector<discovery::Printer> heard = {
      printer("http://10.0.0.1:8100", "Dock"), printer("http://10.0.0.2:8100", "Dock"),
      printer("http://10.0.0.3:8100", "dock"), printer("http://10.0.0.4:8100", "Bay \xC3\x89TIQUETTES")};
  const struct {
    const char* wanted;
    std::vector<std::string> endpoints;
  } cases[] = {
      {"http://10.0.0.2:8100|Dock", {"http://10.0.0.2:8100"}},
      {"Dock", {"http://10.0.0.1:8100", "http://10.0.0.2:8100"}},  // two of the name: the command refuses
      {"dock", {"http://10.0.0.3:8100"}},
      {"DOCK", {"http://10.0.0.1:8100", "http://10.0.0.2:8100", "http://10.0.0.3:8100"}},
      {"bay \xC3\xA9tiquettes", {"http://10.0.0.4:8100"}},
      {"Dock 2", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    std::vector<std::string> endpoints;
    // Keeps the order returned, so the comparison also requires the matches to come in the order
    // they were heard.
    for (const auto& named : printers_named(heard, c.wanted)) endpoints.push_back(named.endpoint);
    EXPECT_EQ(endpoints, c.endpoints) << c.wanted;
  }
}

}  // namespace
}  // namespace marrowfen::cli
