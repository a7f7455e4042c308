// The printers report to the service and the summary in the log, each bounded
// in bytes.

#include "discovery/printer_report.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "discovery/discovery_protocol.h"
#include "platform/json/json.h"

namespace marrowfen::discovery {
namespace {

Printer printer(const std::string& name, const std::string& endpoint = "http://10.0.0.2:8100",
                const std::string& host = "desk") {
  Printer p;
  p.external_key = endpoint + "|" + name;
  p.name = name;
  p.endpoint = endpoint;
  p.default_page_size = "4x6";
  p.host = host;
  return p;
}

// Each text at its bound, in characters outside the Basic Multilingual Plane,
// which the serialised report writes as two \u escapes each.
Printer largest(int i) {
  std::string astral;
  for (std::size_t k = 0; k < MAX_NAME_LENGTH - 4; ++k) astral += "\xf0\x9f\x96\xa8";
  std::string host;
  for (std::size_t k = 0; k < MAX_HOST_LENGTH; ++k) host += "\xf0\x9f\x96\xa8";
  Printer p = printer(astral + std::to_string(1000 + i), "http://10.0.0.66:8100", host);
  p.external_key = p.endpoint + "|" + p.name;
  return p;
}

TEST(PrinterReport, OrdinaryPrintersAreReportedWhole) {
  std::vector<Printer> printers = {printer("Dock"), printer("Desk", "https://10.0.0.3:9443", "")};
  Json list = report_form(printers);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0], printers[0].api_dict());
  EXPECT_EQ(list[1], printers[1].api_dict());

  std::vector<Printer> site;
  for (std::size_t i = 0; i < MAX_PRINTERS; ++i) site.push_back(printer("Station " + std::to_string(i)));
  EXPECT_EQ(report_form(site).size(), MAX_PRINTERS);
}

// One host's whole share of the largest records leaves room for the printers
// of the others, and no list of records goes beyond the bound.
TEST(PrinterReport, StaysWithinItsBytesAndKeepsThePrintersThatFit) {
  std::vector<Printer> printers;
  for (int i = 0; i < static_cast<int>(MAX_PRINTERS_PER_ADDRESS); ++i) printers.push_back(largest(i));
  for (int i = 0; i < 100; ++i) printers.push_back(printer("Desk " + std::to_string(i)));
  Json list = report_form(printers);
  EXPECT_LE(json::dumps(list).size(), MAX_REPORT_BYTES);
  EXPECT_EQ(list.size(), printers.size());

  for (int i = 32; i < 200; ++i) printers.insert(printers.begin(), largest(i));
  list = report_form(printers);
  const std::size_t bytes = json::dumps(list).size();
  EXPECT_LE(bytes, MAX_REPORT_BYTES);
  EXPECT_GT(bytes, MAX_REPORT_BYTES - 16 * 1024);
  // Printers that still fit come after the largest ones that did not.
  EXPECT_EQ(list.back()["name"].get<std::string>().rfind("Desk ", 0), 0u);
}

TEST(PrinterSummary, ListsEveryPrinterThatFitsAndCountsTheRest) {
  EXPECT_EQ(printer_summary({}), "");
  EXPECT_EQ(printer_summary({printer("Dock"), printer("Desk", "https://10.0.0.3:9443")}),
            "Dock (http://10.0.0.2:8100), Desk (https://10.0.0.3:9443)");

  std::vector<Printer> many;
  for (int i = 0; i < 1000; ++i) many.push_back(printer("Station " + std::to_string(i)));
  const std::string summary = printer_summary(many);
  EXPECT_LE(summary.size(), MAX_SUMMARY_BYTES);
  EXPECT_GT(summary.size(), MAX_SUMMARY_BYTES - 64);
  const std::size_t shown = static_cast<std::size_t>(std::count(summary.begin(), summary.end(), '('));
  EXPECT_EQ(summary.rfind("Station 0 (http://10.0.0.2:8100), Station 1 (", 0), 0u) << summary;
  EXPECT_TRUE(summary.ends_with("(http://10.0.0.2:8100) \xe2\x80\xa6 and " + std::to_string(1000 - shown) + " more"))
      << summary;

  // Exactly at the bound the last printer still fits; one byte less, it is counted instead.
  const std::string two = "Dock (http://10.0.0.2:8100), Desk (http://10.0.0.2:8100)";
  EXPECT_EQ(printer_summary({printer("Dock"), printer("Desk")}, two.size()), two);
  EXPECT_EQ(printer_summary({printer("Dock"), printer("Desk")}, two.size() - 1),
            "Dock (http://10.0.0.2:8100) \xe2\x80\xa6 and 1 more");
}

}  // namespace
}  // namespace marrowfen::discovery
