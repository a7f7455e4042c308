// The printer table and the printer record's API form, without sockets.

#include "discovery/printer_table.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace marrowfen::discovery {
namespace {

using ::testing::ElementsAre;

Printer named(std::string name, double last_seen = 1000.0, std::string endpoint = "http://10.0.0.1:8100") {
  Printer p;
  p.external_key = endpoint + "|" + name;
  p.name = std::move(name);
  p.endpoint = std::move(endpoint);
  p.last_seen = last_seen;
  return p;
}

std::vector<std::string> names_of(const std::vector<Printer>& printers) {
  std::vector<std::string> names;
  for (const Printer& p : printers) names.push_back(p.name);
  return names;
}

std::vector<std::string> listed(const std::vector<std::string>& inserted) {
  PrinterTable table;
  for (const std::string& name : inserted) table.put(named(name));
  return names_of(table.prune_and_list(1000.0, 25.0));
}

TEST(PrinterTableOrder, SortsByUnicodeLowerCaseAndKeepsInsertionOrderForTies) {
  EXPECT_THAT(listed({"beta", "Alpha", "alpha2"}), ElementsAre("Alpha", "alpha2", "beta"));
  EXPECT_THAT(listed({"Label", "label"}), ElementsAre("Label", "label"));
  EXPECT_THAT(listed({"label", "Label"}), ElementsAre("label", "Label"));
  // Not ASCII-only: É lower-cases to é, so these two tie and keep their order.
  EXPECT_THAT(listed({"\xc3\x89mile", "\xc3\xa9mile"}), ElementsAre("\xc3\x89mile", "\xc3\xa9mile"));
  EXPECT_THAT(listed({"\xc3\xa9mile", "\xc3\x89mile"}), ElementsAre("\xc3\xa9mile", "\xc3\x89mile"));
  // Code point order, not a locale's collation: z (U+007A) before é (U+00E9).
  EXPECT_THAT(listed({"\xc3\x89mile", "Zed"}), ElementsAre("Zed", "\xc3\x89mile"));
}

TEST(PrinterTableOrder, ReplacingARecordKeepsItsPlace) {
  PrinterTable table;
  EXPECT_TRUE(table.put(named("Label", 1000.0)));
  EXPECT_TRUE(table.put(named("label", 1000.0)));
  Printer again = named("Label", 1001.0);
  again.default_page_size = "A6";
  EXPECT_FALSE(table.put(again));
  std::vector<Printer> listing = table.prune_and_list(1001.0, 25.0);
  EXPECT_THAT(names_of(listing), ElementsAre("Label", "label"));
  EXPECT_EQ(listing[0], again);
}

TEST(PrinterTableStaleness, PrunesStrictlyOlderThanStaleSecondsAndReinsertsAtTheEnd) {
  PrinterTable table;
  table.put(named("Label", 1000.0));
  table.put(named("label", 1010.0));
  EXPECT_THAT(names_of(table.prune_and_list(1025.0, 25.0)), ElementsAre("Label", "label"));
  EXPECT_THAT(names_of(table.prune_and_list(1025.1, 25.0)), ElementsAre("label"));
  EXPECT_FALSE(table.contains("http://10.0.0.1:8100|Label"));
  // Later listings stay without it; heard again, it goes after "label".
  EXPECT_THAT(names_of(table.prune_and_list(1026.0, 25.0)), ElementsAre("label"));
  EXPECT_TRUE(table.put(named("Label", 1030.0)));
  EXPECT_THAT(names_of(table.prune_and_list(1030.0, 25.0)), ElementsAre("label", "Label"));
  EXPECT_TRUE(table.prune_and_list(1100.0, 25.0).empty());
  EXPECT_EQ(table.size(), 0u);
}

TEST(PrinterTableUpdate, RecordsEachEntryAndReportsOnlyNewKeys) {
  PrinterTable table;
  double clock = 500.0;
  auto now = [&] { return clock; };
  std::vector<std::string> discovered;
  auto on_new = [&](const Printer& p) { discovered.push_back(p.name + " at " + p.endpoint); };

  ParsedAnswer answer{"https://10.0.0.9:9443", "box", {{"Twin", "A4"}, {"Twin", "A5"}, {"Solo", ""}}};
  answer.source_address = "10.0.0.4";
  table.update(answer, now, on_new);
  EXPECT_THAT(discovered, ElementsAre("Twin at https://10.0.0.9:9443", "Solo at https://10.0.0.9:9443"));
  std::vector<Printer> listing = table.prune_and_list(500.0, 25.0);
  ASSERT_EQ(listing.size(), 2u);
  EXPECT_EQ(listing[1].external_key, "https://10.0.0.9:9443|Twin");
  EXPECT_EQ(listing[1].default_page_size, "A5");  // the later entry wins
  EXPECT_EQ(listing[1].host, "box");
  EXPECT_TRUE(listing[1].is_available);
  EXPECT_EQ(listing[1].last_seen, 500.0);
  // Where the answer came from, which alone may lead a submission to a special address.
  EXPECT_EQ(listing[1].source_address, "10.0.0.4");

  // The same answer again refreshes last_seen and reports nothing new; the
  // same name at another endpoint is a printer of its own.
  clock = 510.0;
  table.update(answer, now, on_new);
  table.update(ParsedAnswer{"http://10.0.0.10:8100", "", {{"Solo", ""}}}, now, on_new);
  EXPECT_EQ(discovered.size(), 3u);
  listing = table.prune_and_list(530.0, 25.0);
  EXPECT_EQ(listing.size(), 3u);
  for (const Printer& p : listing) EXPECT_EQ(p.last_seen, 510.0);
}

// An answer from `source` announcing the printers named <stem><from>... at its
// own address.
ParsedAnswer announced(const std::string& source, const std::string& stem, std::size_t from, std::size_t count,
                       const std::string& host = "") {
  ParsedAnswer answer{"http://" + source + ":8100", host, {}};
  for (std::size_t i = from; i < from + count; ++i) answer.entries.push_back({stem + std::to_string(i), ""});
  answer.source_address = source;
  return answer;
}

// One host of the network fills at most its share of the table, so the
// printers of every other host are still admitted; what it holds is refreshed
// as before, and its share frees up as its records go stale.
TEST(PrinterTableShare, OneAddressCannotCrowdOutTheOthers) {
  PrinterTable table;
  double clock = 100.0;
  auto now = [&] { return clock; };
  const std::string flooder = "10.0.0.66";
  EXPECT_EQ(table.update(announced(flooder, "F", 0, 40), now, nullptr), 40 - MAX_PRINTERS_PER_ADDRESS);
  for (std::size_t from = 40; from < 2000; from += 256)
    EXPECT_EQ(table.update(announced(flooder, "F", from, 256), now, nullptr), 256u);
  EXPECT_EQ(table.held_by(flooder), MAX_PRINTERS_PER_ADDRESS);

  std::vector<std::string> discovered;
  auto on_new = [&](const Printer& p) { discovered.push_back(p.external_key); };
  EXPECT_EQ(table.update(announced("10.0.0.2", "Desk", 0, 1, "desk"), now, on_new), 0u);
  EXPECT_THAT(discovered, ElementsAre("http://10.0.0.2:8100|Desk0"));

  // The flooder's own records are refreshed; at its share it cannot take over
  // the printer of another host.
  clock = 110.0;
  EXPECT_EQ(table.update(announced(flooder, "F", 0, 1), now, nullptr), 0u);
  ParsedAnswer takeover = announced("10.0.0.2", "Desk", 0, 1, "evil");
  takeover.source_address = flooder;
  EXPECT_EQ(table.update(takeover, now, nullptr), 1u);
  std::vector<Printer> listing = table.prune_and_list(125.1, 25.0);
  ASSERT_EQ(listing.size(), 1u);  // the rest went stale
  EXPECT_EQ(listing[0].external_key, "http://10.0.0.66:8100|F0");
  EXPECT_EQ(table.held_by(flooder), 1u);
  EXPECT_EQ(table.held_by("10.0.0.2"), 0u);

  // Below its share, a host may announce a printer another one announced
  // before (a print server and the box it serves): the record moves to it.
  clock = 130.0;
  EXPECT_EQ(table.update(announced("10.0.0.2", "Desk", 0, 1, "desk"), now, nullptr), 0u);
  EXPECT_EQ(table.update(takeover, now, nullptr), 0u);
  EXPECT_EQ(table.held_by(flooder), 2u);
  EXPECT_EQ(table.held_by("10.0.0.2"), 0u);
  EXPECT_EQ(table.prune_and_list(130.0, 25.0)[0].host, "evil");
}

// Two lists differ for the service exactly when their API forms do: a later
// last_seen alone changes nothing, any member of the form does.
// Hosts that each stay within their share still fill the table only up to its
// bound: the host whose answer finds it full gets no record.
TEST(PrinterTableShare, TheTableStopsAtItsBoundWhateverTheHosts) {
  PrinterTable table;
  auto now = [] { return 100.0; };
  const std::size_t hosts = MAX_PRINTERS / MAX_PRINTERS_PER_ADDRESS;
  for (std::size_t host = 1; host <= hosts; ++host) {
    EXPECT_EQ(table.update(announced("10.0.1." + std::to_string(host), "P", 0, MAX_PRINTERS_PER_ADDRESS), now, nullptr),
              0u);
  }
  EXPECT_EQ(table.size(), MAX_PRINTERS);
  EXPECT_EQ(table.update(announced("10.0.2.1", "Late", 0, 3), now, nullptr), 3u);
  EXPECT_EQ(table.held_by("10.0.2.1"), 0u);
  // What the table holds is still refreshed.
  EXPECT_EQ(table.update(announced("10.0.1.1", "P", 0, 1), [] { return 110.0; }, nullptr), 0u);
  EXPECT_EQ(table.prune_and_list(125.5, 25.0).size(), 1u);
}

TEST(PrinterApiForm, ListsCompareByTheirApiForm) {
  const std::vector<Printer> heard = {named("Desk", 100.0), named("Dock", 100.0)};
  std::vector<Printer> again = {named("Desk", 130.0), named("Dock", 131.0)};
  EXPECT_EQ(api_list(heard), api_list(again));
  EXPECT_EQ(api_list(heard), Json::array({heard[0].api_dict(), heard[1].api_dict()}));
  again[1].host = "box";
  EXPECT_NE(api_list(heard), api_list(again));
  again[1].host.clear();
  again[1].is_available = false;
  EXPECT_NE(api_list(heard), api_list(again));
  EXPECT_NE(api_list(heard), api_list({heard[1], heard[0]}));
  EXPECT_NE(api_list(heard), api_list({heard[0]}));
}

TEST(PrinterApiForm, HasSixMembersInOrderAndNoLastSeen) {
  Printer p = named("Desk", 123.0);
  p.default_page_size = "A4";
  p.host = "box";
  EXPECT_EQ(p.api_dict().dump(),
            R"({"external_key":"http://10.0.0.1:8100|Desk","name":"Desk","endpoint":"http://10.0.0.1:8100",)"
            R"("default_page_size":"A4","is_available":true,"host":"box"})");
}

}  // namespace
}  // namespace marrowfen::discovery
