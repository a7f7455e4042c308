#pragma once
// The printers discovery knows of: insertion-ordered by external key, each
// record stamped with when it was last seen, listed by name. Pure code, no
// sockets and no threads, so the listener, the tests and the fuzzer share it.

#include <cstddef>
#include <functional>
#include <list>
#include <string>
#include <unordered_map>
#include <vector>

#include "discovery/discovery_protocol.h"
#include "discovery/printer.h"

namespace marrowfen::discovery {

// Printers by external key, in the order keys were first inserted. Not
// thread-safe: its owner guards it.
class PrinterTable {
 public:
  explicit PrinterTable(std::size_t capacity = MAX_PRINTERS, std::size_t per_source = MAX_PRINTERS_PER_ADDRESS)
      : _capacity(capacity), _per_source(per_source) {}

  // Stores the record under its key, replacing an earlier one in place; returns
  // whether the key is new. A new key is refused (false, nothing stored) while
  // the table holds `capacity` records. A record put for a `source` (an
  // answer's address; empty: none) counts against that source's share: a key
  // new to the source is refused while the source holds `per_source` records.
  // A record always belongs to the source that stored it last.
  bool put(Printer record, const std::string& source = "");
  // Puts one record per entry of the answer, each stamped with now(), for the
  // answer's source address; calls on_new for every record whose key was not in
  // the table. Returns how many records were refused because the table, or the
  // source's share of it, was full.
  std::size_t update(const ParsedAnswer& answer, const std::function<double()>& now,
                     const std::function<void(const Printer&)>& on_new);
  // Removes the records last seen more than stale_seconds before `now`, and
  // lists the rest by the Unicode lower-case form of their names, stably.
  std::vector<Printer> prune_and_list(double now, double stale_seconds);

  std::size_t size() const { return _index.size(); }
  bool contains(const std::string& key) const { return _index.count(key) != 0; }
  // Records held for `source`.
  std::size_t held_by(const std::string& source) const;

 private:
  struct Slot {
    Printer printer;
    std::string sort_key;  // lower-case name, computed once per record
    std::string source;    // the address whose answer stored it last
  };
  void _count(const std::string& source, int change);
  std::size_t _capacity;
  std::size_t _per_source;
  std::unordered_map<std::string, std::size_t> _held;  // records per non-empty source
  std::list<Slot> _slots;
  std::unordered_map<std::string, std::list<Slot>::iterator> _index;
};

}  // namespace marrowfen::discovery
