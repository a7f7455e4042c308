#pragma once
// `test-label --printer NAME`: finds the printer by one discovery round and
// posts it the test label, as a job would be posted and with no service
// involved, for a computer that runs the agent without the desktop.

#include <string>
#include <vector>

#include "client/job_execution.h"
#include "discovery/printer.h"
#include "discovery/printer_discovery.h"
#include "platform/http/http.h"
#include "platform/sync/stop.h"

namespace marrowfen::cli {

// How long the printer has to answer: the first broadcast, a second one five
// seconds later, and a second for the answers.
inline constexpr double TEST_LABEL_DISCOVERY_SECONDS = 6.0;
// Once a printer of the name has answered, how long the others of the site
// have to answer the same request (two of the same name need telling apart).
inline constexpr double TEST_LABEL_SETTLE_SECONDS = 1.0;

struct TestLabelSettings {
  double discovery_seconds = TEST_LABEL_DISCOVERY_SECONDS;
  double settle_seconds = TEST_LABEL_SETTLE_SECONDS;
  discovery::DiscoveryNetwork discovery_network = {};
  http::Timeout timeout = {client::SUBMIT_CONNECT_TIMEOUT, client::SUBMIT_READ_TIMEOUT, client::SUBMIT_TOTAL_TIMEOUT};
};

struct TestLabelResult {
  discovery::Printer printer;
  client::SubmissionOutcome outcome;
};

// The printers of `heard` that `wanted` names: its external key ("{endpoint}|{name}")
// exactly, else its name exactly, else its name without regard to case.
std::vector<discovery::Printer> printers_named(const std::vector<discovery::Printer>& heard, const std::string& wanted);

// Runs discovery until a printer that `wanted` names has answered (and the
// settle time has passed) or the round is over, then posts the test label to
// it. Throws std::runtime_error, with what to do, when discovery cannot start,
// when no printer of that name answered, and when several did. `stop` (the
// command's) ends the round and cuts the submission short with
// marrowfen::Stopped.
TestLabelResult send_test_label(const std::string& wanted, const TestLabelSettings& settings = {},
                                const StopToken& stop = {});

// "Test label sent to {name} at {endpoint}: {status}: {detail}", words from
// outside escaped, with a line end.
std::string test_label_text(const TestLabelResult& result);

}  // namespace marrowfen::cli
