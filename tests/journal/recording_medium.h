#pragma once
// A journal medium for tests: passes every call to a real one (a file in a
// temporary directory) and writes down each, in order: "claim", "read",
// "replace", "append <kind> <job>", "sync", "move_aside", "remove". A call
// whose name is in `failing` throws instead, as a full disk does.

#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "journal/journal_medium.h"
#include "journal/journal_records.h"

namespace marrowfen::testing {

class RecordingMedium : public journal::JournalMedium {
 public:
  // What the test sees and steers; shared with the medium that the journal owns.
  struct Log {
    std::vector<std::string> calls;
    std::set<std::string> failing;
    std::errc error = std::errc::no_space_on_device;

    int count(const std::string& call) const {
      int n = 0;
      for (const auto& c : calls) n += c == call || c.rfind(call + " ", 0) == 0;
      return n;
    }
  };

  RecordingMedium(std::unique_ptr<journal::JournalMedium> inner, std::shared_ptr<Log> log)
      : _inner(std::move(inner)), _log(std::move(log)) {}

  std::string name() const override { return _inner->name(); }
  bool claim() override {
    _call("claim");
    return _inner->claim();
  }
  Stored read(std::uintmax_t limit) override {
    _call("read");
    return _inner->read(limit);
  }
  void replace(std::string_view text) override {
    _call("replace");
    _inner->replace(text);
  }
  void append(std::string_view line) override {
    std::string call = "append";
    if (auto record = journal::decode_line(line.substr(0, line.size() - 1))) {
      call += " " + (*record)["kind"].get<std::string>() + " " + (*record)["job"].get<std::string>();
    }
    _call("append", call);
    _inner->append(line);
  }
  void sync() override {
    _call("sync");
    _inner->sync();
  }
  std::uintmax_t size() const override { return _inner->size(); }
  std::string move_aside() override {
    _call("move_aside");
    return _inner->move_aside();
  }
  void remove() override {
    _call("remove");
    _inner->remove();
  }

 private:
  void _call(const std::string& name, std::string call = "") {
    if (call.empty()) call = name;
    _log->calls.push_back(call);
    if (_log->failing.count(name)) {
      throw std::filesystem::filesystem_error("cannot " + name, std::make_error_code(_log->error));
    }
  }

  std::unique_ptr<journal::JournalMedium> _inner;
  std::shared_ptr<Log> _log;
};

}  // namespace marrowfen::testing
