#include "discovery/printer_table.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "platform/text/text.h"

namespace marrowfen::discovery {

std::size_t PrinterTable::held_by(const std::string& source) const {
  auto found = _held.find(source);
  return found == _held.end() ? 0 : found->second;
}

void PrinterTable::_count(const std::string& source, int change) {
  if (source.empty()) return;
  std::size_t& held = _held[source];
  if (change > 0) ++held;
  else --held;
  if (held == 0) _held.erase(source);
}

bool PrinterTable::put(Printer record, const std::string& source) {
  const bool source_full = !source.empty() && held_by(source) >= _per_source;
  auto found = _index.find(record.external_key);
  if (found != _index.end()) {
    Slot& slot = *found->second;
    if (slot.source != source) {
      if (source_full) return false;
      _count(slot.source, -1);
      _count(source, +1);
      slot.source = source;
    }
    if (record.name != slot.printer.name) slot.sort_key = text::unicode_lower(record.name);
    slot.printer = std::move(record);
    return false;
  }
  if (_index.size() >= _capacity || source_full) return false;
  std::string sort_key = text::unicode_lower(record.name);
  std::string key = record.external_key;
  _slots.push_back(Slot{std::move(record), std::move(sort_key), source});
  _index.emplace(std::move(key), std::prev(_slots.end()));
  _count(source, +1);
  return true;
}

std::size_t PrinterTable::update(const ParsedAnswer& answer, const std::function<double()>& now,
                                 const std::function<void(const Printer&)>& on_new) {
  std::size_t refused = 0;
  for (const AnswerEntry& entry : answer.entries) {
    Printer record;
    record.external_key = answer.endpoint + "|" + entry.name;
    record.name = entry.name;
    record.endpoint = answer.endpoint;
    record.default_page_size = entry.default_page_size;
    record.is_available = true;
    record.last_seen = now();
    record.host = answer.host;
    record.source_address = answer.source_address;
    // The table keeps its own copy; on_new sees the one just stored.
    std::string key = record.external_key;
    const bool known = contains(key);
    if (put(std::move(record), answer.source_address)) {
      if (on_new) on_new(_index.at(key)->printer);
    } else if (!known || _index.at(key)->source != answer.source_address) {
      ++refused;
    }
  }
  return refused;
}

std::vector<Printer> PrinterTable::prune_and_list(double now, double stale_seconds) {
  for (auto it = _slots.begin(); it != _slots.end();) {
    if (now - it->printer.last_seen > stale_seconds) {
      _count(it->source, -1);
      _index.erase(it->printer.external_key);
      it = _slots.erase(it);
    } else {
      ++it;
    }
  }
  std::vector<const Slot*> order;
  order.reserve(_slots.size());
  for (const Slot& slot : _slots) order.push_back(&slot);
  // Byte order of UTF-8 text is the order of its code points.
  std::stable_sort(order.begin(), order.end(), [](const Slot* a, const Slot* b) { return a->sort_key < b->sort_key; });
  std::vector<Printer> listing;
  listing.reserve(order.size());
  for (const Slot* slot : order) listing.push_back(slot->printer);
  return listing;
}

}  // namespace marrowfen::discovery
