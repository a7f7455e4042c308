#pragma once
// The discovery datagrams: building the requests and reading an answer. Pure
// code, no sockets and no threads, so the listener, the tests and the fuzzer
// share it. The answers fill a PrinterTable (printer_table.h).

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json/json.h"

namespace marrowfen::discovery {

inline constexpr const char* REQUEST_TYPE = "marrowfen_printer_discovery_request_v1";
inline constexpr const char* RESPONSE_TYPE = "marrowfen_printer_discovery_response_v1";
inline constexpr const char* LEGACY_NAMESPACE = "vesk";
inline constexpr const char* LEGACY_REQUEST_TYPE = "vesk_printer_discovery_request_v1";
inline constexpr const char* LEGACY_RESPONSE_TYPE = "vesk_printer_discovery_response_v1";
inline constexpr const char* REQUEST_SERVICE = "marrowfen_printer";
inline constexpr const char* LEGACY_REQUEST_SERVICE = "vesk_printer";
inline constexpr int DEFAULT_PRINTER_PORT = 8100;
inline constexpr const char* DEFAULT_PRINTER_NAME = "Marrowfen Printer";
inline constexpr const char* DEFAULT_SCHEME = "http";
// Answers nested deeper than this are not read (they are dropped like any
// other unreadable datagram), which keeps every walk over them shallow.
inline constexpr int MAX_ANSWER_DEPTH = 1000;

bool is_accepted_response_type(std::string_view type);

// The request datagram of the current dialect, and of the legacy one, e.g.
// {"type": "marrowfen_printer_discovery_request_v1", "service": "marrowfen_printer", "response_port": 50123}
std::string build_request(int response_port);
std::string build_legacy_request(int response_port);

struct AnswerEntry {
  std::string name;
  std::string default_page_size;

  bool operator==(const AnswerEntry&) const = default;
};

// What one accepted answer announces: one endpoint, its host, and its printers.
struct ParsedAnswer {
  std::string endpoint;  // "{scheme}://{ip}:{port}"
  std::string host;
  std::vector<AnswerEntry> entries;
};

// Reads one answer datagram that came from `source_address`. Nothing when the
// datagram is to be dropped: not UTF-8, not JSON (a byte-order mark included),
// not an object, a type that is not an accepted answer type, a port without an
// integer value, or nesting deeper than MAX_ANSWER_DEPTH.
std::optional<ParsedAnswer> parse_answer(std::string_view bytes, std::string_view source_address);

// The integer value of an answer's `port` member (already known not to be
// empty): an integer as it is, true as 1, other numbers truncated toward zero,
// a text holding a signed decimal integer with optional surrounding blanks.
std::optional<std::int64_t> port_value(const Json& port);

}  // namespace marrowfen::discovery
