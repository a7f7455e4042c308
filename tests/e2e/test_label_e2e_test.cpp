// `marrowfen-connect test-label` as an administrator runs it on a computer
// without the desktop, in network namespaces of the test's own (its discovery
// broadcasts): the built program (or the Windows one under Wine, see
// ProgramLauncher) finds the printer simulator by its name and prints the test
// label on it, with nothing enrolled and no service; a name that no printer
// has is refused with the printers that did answer.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "netns_harness.h"
#include "platform/json/json.h"
#include "support/test_support.h"

namespace marrowfen::e2e {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

class TestLabelEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    MARROWFEN_REQUIRE_NETNS();
    network = std::make_unique<marrowfen::testing::NetnsPair>(network_options());
    program.prepare(network->a, dir.path());
    printer = start_in(network->b,
                       {MARROWFEN_PRINTER_SIM, "--name", "Label Desk", "--page-size", "4x6", "--output",
                        (dir / "printed").string()},
                       {}, dir.path(), "printer");
    ASSERT_TRUE(eventually([&] { return printer->out().find("http listening") != std::string::npos; }, 10))
        << "printer simulator did not start: " << printer->err();
  }

  void TearDown() override {
    printer.reset();
    program.end_wine();
    network.reset();
  }

  std::unique_ptr<Child> test_label(const std::string& name, const std::string& log) {
    return start_in(network->a, program.command({"test-label", "--printer", name}), program.env(dir / "config"),
                    dir.path(), log);
  }

  marrowfen::testing::TempDir dir;
  ProgramLauncher program{MARROWFEN_CONNECT};
  std::unique_ptr<marrowfen::testing::NetnsPair> network;
  std::unique_ptr<Child> printer;
};

TEST_F(TestLabelEndToEnd, PrintsOnThePrinterOfTheNameAndRefusesAnUnknownName) {
  // Side by side: the second waits out its whole discovery round.
  auto printed = test_label("label desk", "test-label");
  auto unknown = test_label("Dock 9", "test-label-unknown");
  const std::string endpoint = "http://" + network->b_ip + ":8100";

  ASSERT_EQ(printed->wait(60), 0) << printed->out() << printed->err();
  EXPECT_EQ(lf_lines(printed->out()), "Test label sent to Label Desk at " + endpoint + ": succeeded: printed\n");
  const fs::path pdf = dir / "printed" / "job-0001-marrowfen-test-label.pdf";
  ASSERT_TRUE(fs::exists(pdf)) << printer->out();
  EXPECT_THAT(read_text(pdf), StartsWith("%PDF-1.4\n"));
  EXPECT_THAT(read_text(pdf), HasSubstr("(Label Desk)"));
  const Json sidecar = json::loads(read_text(pdf.string() + ".json"));
  EXPECT_EQ(sidecar["content_type"], "application/pdf");
  EXPECT_EQ(sidecar["copies"], "1");
  EXPECT_EQ(sidecar["printer_name"], "Label Desk");
  EXPECT_EQ(sidecar["page_range"], nullptr);

  EXPECT_EQ(unknown->wait(60), 1) << unknown->out() << unknown->err();
  EXPECT_EQ(unknown->out(), "");
  EXPECT_THAT(lf_lines(unknown->err()),
              HasSubstr("marrowfen-connect: error: no printer named \"Dock 9\" answered within 6 seconds. Printers "
                        "that answered: Label Desk at " + endpoint + ".\n"));
  // Nothing was enrolled, and nothing is now.
  EXPECT_FALSE(fs::exists(dir / "config" / "config.json"));
}

}  // namespace
}  // namespace marrowfen::e2e
