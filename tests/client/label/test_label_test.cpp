// The test label: the page it takes from the printer's announced size, what it
// says and that all of it lies on the page, and its way to a printer service:
// the same request as a job's, outcomes included.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "client/job_execution.h"
#include "client/test_label.h"
#include "marrowfen/version.h"
#include "platform/pdf/one_page_pdf.h"
#include "platform/sync/stop.h"
#include "support/loopback_server.h"
#include "support/test_support.h"

namespace marrowfen::client {
namespace {

using ::marrowfen::testing::LoopbackServer;

TEST(TestLabelPage, FollowsThePrintersAnnouncedSize) {
  constexpr double MM = 72.0 / 25.4;
  const struct {
    const char* announced;
    PageSize page;
  } cases[] = {
      {"4x6", {288, 432}},
      {" 4 X 6 in ", {288, 432}},
      {"6x4", {432, 288}},
      {"2.25x1.25", {162, 90}},
      {"100x150", {100 * MM, 150 * MM}},
      {"100x150mm", {100 * MM, 150 * MM}},
      {"10x15cm", {100 * MM, 150 * MM}},
      {"A4", {210 * MM, 297 * MM}},
      {"letter", {215.9 * MM, 279.4 * MM}},
      // Unknown, or out of bounds: the shipping label.
      {"", {288, 432}},
      {"Roll", {288, 432}},
      {"4x", {288, 432}},
      {"0x6", {288, 432}},
      {"4x6 ft", {288, 432}},
      {"999x999in", {288, 432}},
      {"4x6x8", {288, 432}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.announced);
    const PageSize page = page_size_of(c.announced);
    EXPECT_NEAR(page.width, c.page.width, 0.01);
    EXPECT_NEAR(page.height, c.page.height, 0.01);
  }
}

// One text of the page's content, as the writer set it.
struct SetText {
  double size, x, y;
  std::string text;  // its WinAnsi bytes, escapes undone
};

std::vector<SetText> texts_of(const std::string& pdf) {
  std::vector<SetText> texts;
  std::size_t at = 0;
  while ((at = pdf.find("BT /F", at)) != std::string::npos) {
    SetText text{};
    const char* p = pdf.c_str() + at + 7;  // after "BT /F1 "
    char* end = nullptr;
    text.size = std::strtod(p, &end);
    text.x = std::strtod(end + 4, &end);  // past " Tf "
    text.y = std::strtod(end, &end);
    std::size_t i = pdf.find('(', at) + 1;
    for (; pdf[i] != ')'; ++i) {
      if (pdf[i] != '\\') {
        text.text += pdf[i];
      } else if (pdf[i + 1] >= '0' && pdf[i + 1] <= '7') {
        text.text += static_cast<char>(std::stoi(pdf.substr(i + 1, 3), nullptr, 8));
        i += 3;
      } else {
        text.text += pdf[++i];
      }
    }
    texts.push_back(text);
    at = i;
  }
  return texts;
}

TEST(TestLabelPage, NamesTheComputerPrinterTimeAndVersionAllWithinThePage) {
  const std::string long_name =
      "Dock Label Printer of the north packing hall, second row, third station from the door, the one with a "
      "sticker on it that nobody reads any more";
  // The smallest keeps to what a label is for, in a readable size.
  const struct {
    const char* size;
    bool with_endpoint;
  } pages[] = {{"4x6", true}, {"A4", true}, {"100x50mm", true}, {"1.5x1", false}};
  for (const auto& [size, with_endpoint] : pages) {
    SCOPED_TRACE(size);
    TestLabel label{"PACK-STATION-07", long_name, "http://10.0.0.7:8100", "2026-12-15 14:03:12", "0.3.4",
                    page_size_of(size)};
    const std::string pdf = test_label_pdf(label);
    const std::vector<SetText> texts = texts_of(pdf);
    std::string all;
    for (const SetText& text : texts) {
      all += text.text + " ";
      EXPECT_GE(text.x, 0) << text.text;
      EXPECT_LE(text.x + pdf::width_bound(text.text, pdf::Font::bold, text.size), label.page.width) << text.text;
      EXPECT_GE(text.y, 0) << text.text;
      EXPECT_LE(text.y + text.size, label.page.height) << text.text;
      EXPECT_GE(text.size, 3) << "readable: " << text.text;
    }
    for (const char* said : {"TEST LABEL", "PACK-STATION-07", "Dock Label Printer", "2026-12-15 14:03:12",
                             "Marrowfen Connect 0.3.4"}) {
      EXPECT_NE(all.find(said), std::string::npos) << said << " in " << all;
    }
    EXPECT_EQ(all.find("http://10.0.0.7:8100") != std::string::npos, with_endpoint) << all;
  }
}

// A printer service on loopback that answers /print with `status`.
struct PrinterService {
  explicit PrinterService(int status)
      : server([status](httplib::Server& s) {
          s.Post("/print", [status](const httplib::Request&, httplib::Response& r) {
            r.status = status;
            r.set_content(status < 300 ? "printed" : "out of labels", "text/plain");
          });
        }) {}
  // As discovery records it: announced from loopback, where the service listens.
  discovery::Printer printer() const {
    return {server.url() + "|Dock A", "Dock A", server.url(), "4x6", true, 0, "dock", "127.0.0.1"};
  }
  LoopbackServer server;
};

TEST(TestLabelSubmission, GoesToThePrinterAsAJobWould) {
  PrinterService service(200);
  const discovery::Printer printer = service.printer();
  const SubmissionOutcome outcome = print_test_label(printer, 1.8e9);
  EXPECT_EQ(outcome, (SubmissionOutcome{JobStatus::succeeded, "printed"}));

  const auto requests = service.server.requests();
  ASSERT_EQ(requests.size(), 1u);
  // The query a job naming this printer gets.
  EXPECT_EQ(requests[0].target, "/print?copies=1&printer_name=Dock+A");
  const auto params = submission_parameters(test_label_job(printer));
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(params[0], (std::pair<std::string, std::string>{"copies", "1"}));
  EXPECT_EQ(params[1], (std::pair<std::string, std::string>{"printer_name", "Dock A"}));
  // Neither the service's token nor the program's own User-Agent.
  EXPECT_FALSE(requests[0].has_header("Authorization"));
  EXPECT_EQ(requests[0].header("User-Agent").find("MarrowfenConnect"), std::string::npos);
  ASSERT_EQ(requests[0].files.count("file"), 1u);
  const auto& file = requests[0].files.find("file")->second;
  EXPECT_EQ(file.filename, TEST_LABEL_FILE_NAME);
  EXPECT_EQ(file.content_type, "application/pdf");
  EXPECT_EQ(file.content.rfind("%PDF-1.4\n", 0), 0u);
  EXPECT_NE(file.content.find("(Dock A)"), std::string::npos);
  EXPECT_NE(file.content.find(std::string("(Marrowfen Connect ") + VERSION + ")"), std::string::npos);
}

TEST(TestLabelSubmission, APrintersRefusalOrAbsenceIsAFailedOutcome) {
  PrinterService refusing(503);
  const SubmissionOutcome refused = print_test_label(refusing.printer(), 1.8e9);
  EXPECT_EQ(refused.status, JobStatus::failed);
  EXPECT_NE(refused.detail.find("503"), std::string::npos) << refused.detail;

  discovery::Printer gone = refusing.printer();
  // Nothing listens on the discard port of loopback.
  gone.endpoint = "http://127.0.0.1:9";
  const SubmissionOutcome unreachable = print_test_label(gone, 1.8e9, {2.0, 2.0});
  EXPECT_EQ(unreachable.status, JobStatus::failed) << unreachable.detail;
}

// A job's peer rule and stop hold for a test label too: a printer announced
// from another address cannot lead it to this computer, and the stop ends a
// submission whose printer holds its answer.
TEST(TestLabelSubmission, KeepsToTheAnnouncedAddressAndEndsOnTheStop) {
  PrinterService service(200);
  discovery::Printer elsewhere = service.printer();
  elsewhere.source_address = "192.0.2.7";
  const SubmissionOutcome refused = print_test_label(elsewhere, 1.8e9);
  EXPECT_EQ(refused.status, JobStatus::failed);
  EXPECT_NE(refused.detail.find("Refused the connection"), std::string::npos) << refused.detail;
  EXPECT_TRUE(service.server.requests().empty());

  std::atomic<bool> held{false}, released{false};
  LoopbackServer holding([&](httplib::Server& s) {
    s.Post("/print", [&](const httplib::Request&, httplib::Response& r) {
      held = true;
      while (!released) std::this_thread::sleep_for(std::chrono::milliseconds(10));
      r.set_content("printed", "text/plain");
    });
  });
  discovery::Printer printer = service.printer();
  printer.endpoint = holding.url();
  StopSource stop;
  auto printed = std::async(std::launch::async, [&] {
    return print_test_label(printer, 1.8e9, {2.0, 30.0, 60.0}, stop.token());
  });
  for (int i = 0; i < 1000 && !held; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  stop.request_stop();
  EXPECT_TRUE(held);
  EXPECT_THROW(printed.get(), Stopped);
  released = true;
}

}  // namespace
}  // namespace marrowfen::client
