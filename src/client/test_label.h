#pragma once
// The test label: a one-page PDF made on the spot that names this computer, the
// printer, the time and the program's version, posted to one printer exactly as
// a job from the service is posted (the same submission, its query and time-outs),
// with no service involved. A clerk prints one to see that a printer is there
// and prints; an administrator does the same from the command line.

#include <string>
#include <string_view>

#include "client/job_execution.h"
#include "client/print_job.h"
#include "discovery/printer.h"
#include "platform/http/http.h"
#include "platform/sync/stop.h"

namespace marrowfen::client {

// The file name the printer is given.
inline constexpr const char* TEST_LABEL_FILE_NAME = "marrowfen-test-label.pdf";

struct PageSize {
  double width = 288;   // points: 4 x 6 inches, the common shipping label
  double height = 432;
  bool operator==(const PageSize&) const = default;
};

// The page a printer announces as its default page size: a name (A4, A5, A6,
// Letter, Legal, any case), or "W x H" with an optional unit (in, mm, cm; a
// bare pair is inches when both are at most 30, otherwise millimetres), e.g.
// "4x6", "4 x 6 in", "100x150mm". Anything else, and any side outside 1 to 50
// inches, gives 4 x 6 inches.
PageSize page_size_of(std::string_view announced);

// What the label says.
struct TestLabel {
  std::string computer;   // this computer's host name
  std::string printer;    // the printer's name
  std::string endpoint;   // where it was reached
  std::string time;       // when the label was made, as printed
  std::string version;    // the program's version
  PageSize page;
};

// The label for `printer` now: this computer's host name, the local time
// ("2026-12-15 14:03:12") of `now` (wall-clock seconds), this program's version,
// and the printer's default page size.
TestLabel test_label_for(const discovery::Printer& printer, double now);

// The label's PDF: its text fitted to the page (long names wrapped), in a frame.
std::string test_label_pdf(const TestLabel& label);

// The job a test label is posted as: one copy, the file name above, and the
// printer named as a job of the service names it (its key and name), so the
// printer service receives the same query as for a job.
PrintJob test_label_job(const discovery::Printer& printer);

// Makes the label for `printer` at `now` and submits it through
// submit_to_printer with a fresh session, the submission's time-outs and a
// job's peer rule (a special address, such as this computer's own, only when
// the printer's announcement came from it). Request failures are outcomes, as
// for a job; `stop` cuts the submission short with marrowfen::Stopped.
SubmissionOutcome print_test_label(const discovery::Printer& printer, double now,
                                   http::Timeout timeout = {SUBMIT_CONNECT_TIMEOUT, SUBMIT_READ_TIMEOUT,
                                                            SUBMIT_TOTAL_TIMEOUT},
                                   const StopToken& stop = {});

}  // namespace marrowfen::client
