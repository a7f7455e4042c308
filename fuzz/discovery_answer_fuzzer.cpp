// libFuzzer target: one answer datagram through the reader and, when accepted,
// into a printer table, which must stay consistent and within its bounds; then
// the report and the summary built from the listing, within theirs. The same
// datagram is read as if it came from a host of the network and from this
// computer's loopback, and no endpoint may name a special address of this
// computer unless it came from there (judged by the system's own inet_aton).

#include <arpa/inet.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "discovery/discovery_protocol.h"
#include "discovery/printer_report.h"
#include "discovery/printer_table.h"
#include "platform/json/json.h"
#include "platform/text/text.h"

using namespace marrowfen::discovery;

namespace {

std::size_t characters(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool starts_with_ignoring_case(std::string_view text, std::string_view head) {
  if (text.size() < head.size()) return false;
  for (std::size_t i = 0; i < head.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != head[i]) return false;
  }
  return true;
}

// Whether the endpoint's host, read as inet_aton reads it, is a loopback,
// "this host", link-local or multicast address other than `source`.
bool names_another_special_address(const std::string& endpoint, const char* source) {
  const std::size_t start = endpoint.find("://") + 3;
  std::string host = endpoint.substr(start, endpoint.rfind(':') - start);
  if (!host.empty() && host.back() == '.') host.pop_back();
  in_addr address{};
  if (::inet_aton(host.c_str(), &address) == 0) return false;
  const std::uint32_t value = ntohl(address.s_addr);
  const std::uint32_t first = value >> 24;
  const bool special = first == 127 || first == 0 || (value >> 16) == 0xA9FE || (first & 0xF0) == 0xE0;
  in_addr from{};
  ::inet_aton(source, &from);
  return special && address.s_addr != from.s_addr;
}

void check(std::string_view bytes, const char* source) {
  std::optional<ParsedAnswer> answer = parse_answer(bytes, source);
  if (!answer) return;
  const std::string& endpoint = answer->endpoint;
  if (!starts_with_ignoring_case(endpoint, "http://") && !starts_with_ignoring_case(endpoint, "https://"))
    __builtin_trap();
  if (names_another_special_address(endpoint, source)) __builtin_trap();
  // A host name beyond its bound leaves the answer without entries.
  if (answer->entries.size() > MAX_ANSWER_PRINTERS) __builtin_trap();
  if (!answer->entries.empty() && characters(answer->host) > MAX_HOST_LENGTH) __builtin_trap();
  for (const AnswerEntry& entry : answer->entries)
    if (characters(entry.name) > MAX_NAME_LENGTH || characters(entry.default_page_size) > MAX_PAGE_SIZE_LENGTH)
      __builtin_trap();

  PrinterTable table;
  double clock = 100.0;
  std::size_t discovered = 0;
  auto now = [&] { return clock; };
  auto on_new = [&](const Printer& p) {
    ++discovered;
    if (p.external_key != p.endpoint + "|" + p.name || p.endpoint != answer->endpoint) __builtin_trap();
  };
  table.update(*answer, now, on_new);
  clock = 110.0;
  table.update(*answer, now, on_new);  // heard again: nothing new
  if (discovered != table.size() || discovered > answer->entries.size()) __builtin_trap();
  if (table.held_by(source) != table.size() || table.size() > MAX_PRINTERS_PER_ADDRESS) __builtin_trap();

  std::vector<Printer> listing = table.prune_and_list(135.0, 25.0);
  if (listing.size() != discovered) __builtin_trap();
  std::unordered_set<std::string> keys;
  for (std::size_t i = 0; i < listing.size(); ++i) {
    if (!keys.insert(listing[i].external_key).second || listing[i].last_seen != 110.0) __builtin_trap();
    if (i > 0 && marrowfen::text::unicode_lower(listing[i - 1].name) > marrowfen::text::unicode_lower(listing[i].name))
      __builtin_trap();
  }
  if (marrowfen::json::dumps(report_form(listing)).size() > MAX_REPORT_BYTES) __builtin_trap();
  if (printer_summary(listing).size() > MAX_SUMMARY_BYTES) __builtin_trap();
  if (!table.prune_and_list(135.1, 25.0).empty() || table.held_by(source) != 0) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 65536) return 0;  // the listener never reads more
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  check(bytes, "10.0.0.7");
  check(bytes, "127.0.0.1");
  return 0;
}
