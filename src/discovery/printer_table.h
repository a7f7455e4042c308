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
  explicit PrinterTable(std::size_t capacity = MAX_PRINTERS) : _capacity(capacity) {}

  // Stores the record under its key, replacing an earlier one in place; returns
  // whether the key is new. A new key is refused (false, nothing stored) while
  // the table holds `capacity` records.
  bool put(Printer record);
  // Puts one record per entry of the answer, each stamped with now(); calls
  // on_new for every record whose key was not in the table. Returns how many
  // new records were refused because the table was full.
  std::size_t update(const ParsedAnswer& answer, const std::function<double()>& now,
                     const std::function<void(const Printer&)>& on_new);
  // Removes the records last seen more than stale_seconds before `now`, and
  // lists the rest by the Unicode lower-case form of their names, stably.
  std::vector<Printer> prune_and_list(double now, double stale_seconds);

  std::size_t size() const { return _index.size(); }
  bool contains(const std::string& key) const { return _index.count(key) != 0; }

 private:
  struct Slot {
    Printer printer;
    std::string sort_key;  // lower-case name, computed once per record
  };
  std::size_t _capacity;
  std::list<Slot> _slots;
  std::unordered_map<std::string, std::list<Slot>::iterator> _index;
};

}  // namespace marrowfen::discovery
