// libFuzzer target: one answer datagram through the reader and, when accepted,
// into a printer table, which must stay consistent.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "discovery/discovery_protocol.h"
#include "discovery/printer_table.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

using namespace marrowfen::discovery;

// The input stands for one datagram from the fixed sender 10.0.0.7. Refused bytes end the run
// early, so the checks below concern accepted answers only.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // the listener never reads more
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  std::optional<ParsedAnswer> answer = parse_answer(bytes, "10.0.0.7");
  if (!answer) return 0;

  PrinterTable table;
  double clock = 100.0;
  std::size_t discovered = 0;
  auto now = [&] { return clock; };
  auto on_new = [&](const Printer& p) {
    ++discovered;
    if (p.external_key != p.endpoint + "|" + p.name || p.endpoint != answer->endpoint) __builtin_trap();
  };
  table.update(*answer, now, on_new);
  // A second hearing at 110.0 must refresh last_seen without calling on_new again, which the count
  // on the next line would reveal.
  clock = 110.0;
  table.update(*answer, now, on_new);  // heard again: nothing new
  // Entries that share a key collapse into one printer, so the table may hold fewer printers than
  // the answer has entries, never more.
  if (discovered != table.size() || discovered > answer->entries.size()) __builtin_trap();

  // The age is 135.0 - 110.0 = 25.0, exactly the limit, and a printer at the limit must be kept.
  std::vector<Printer> listing = table.prune_and_list(135.0, 25.0);
  if (listing.size() != discovered) __builtin_trap();
  std::unordered_set<std::string> keys;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (!keys.insert(listing[i].external_key).second || listing[i].last_seen != 110.0) __builtin_trap();
    if (i > 0 && marrowfen::text::unicode_lower(listing[i - 1].name) > marrowfen::text::unicode_lower(listing[i].name))
      __builtin_trap();
    (void)listing[i].api_dict().dump();
  }
  // At 135.1 the age is just over 25.0, so the same printers must now all be dropped.
  if (!table.prune_and_list(135.1, 25.0).empty()) __builtin_trap();
  return 0;
}
