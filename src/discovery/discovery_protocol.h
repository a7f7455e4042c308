#pragma once
// The discovery datagrams: building the requests, reading an answer, and the
// insertion-ordered printer table the answers fill. Pure code, no sockets and no
// threads, so the listener, the tests and the fuzzer share it.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/printer.h"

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

// What any host on the local network can make the agent hold: far above any
// real site (a print service announces a handful of printers, a site a few
// dozen), low enough that a flood of answers cannot exhaust memory or turn every
// heartbeat into a report of hundreds of thousands of printers. What exceeds
// them is dropped.
inline constexpr std::size_t MAX_PRINTERS = 1024;           // records in the table
inline constexpr std::size_t MAX_ANSWER_PRINTERS = 256;     // entries taken from one answer
// Records the answers of one source address may hold in the table, so that one
// host cannot crowd out the others (a print server with many queues announces
// a few dozen at most).
inline constexpr std::size_t MAX_PRINTERS_PER_ADDRESS = 32;
// Characters (not bytes) of each text a record is made of. Printer names: a
// queue name of any print system fits (CUPS allows 127). Page sizes: the
// longest media names of the PWG list are under 40. Host names and the
// announced address: a full DNS name (253). The scheme is http or https.
inline constexpr std::size_t MAX_NAME_LENGTH = 128;
inline constexpr std::size_t MAX_PAGE_SIZE_LENGTH = 64;
inline constexpr std::size_t MAX_HOST_LENGTH = 253;
inline constexpr std::size_t MAX_ADDRESS_LENGTH = 253;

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
  // Entries left out for exceeding MAX_ANSWER_PRINTERS or a text bound (all of
  // them when a text of the answer itself is too long).
  std::size_t dropped = 0;
  // Where the datagram came from: its records count against that address's
  // share of the table (MAX_PRINTERS_PER_ADDRESS).
  std::string source_address = {};
};

// Reads one answer datagram that came from `source_address`. Nothing when the
// datagram is to be dropped: not UTF-8, not JSON (a byte-order mark included),
// not an object, a type that is not an accepted answer type, a port without an
// integer value, nesting deeper than MAX_ANSWER_DEPTH, or an endpoint that
// is_acceptable_endpoint() refuses. Entries beyond the first
// MAX_ANSWER_PRINTERS, and entries with a text beyond its bound, are left out
// and counted in `dropped`.
std::optional<ParsedAnswer> parse_answer(std::string_view bytes, std::string_view source_address);

// Whether an answer from `source_address` (dotted decimal) may name the
// endpoint made of `scheme` and `ip` (as announced): the scheme is http or https
// (in any case), and `ip` is a name or an address that stays the host of
// "{scheme}://{ip}:{port}" (no user part, path, query, fragment, percent
// escape outside an IPv6 literal's brackets, blank or control character). A
// loopback, link-local, multicast or unspecified address, written in any form
// the system's resolver reads, or a loopback name such as localhost, is taken
// only from an answer that came from that same address, so no host of the
// network can aim the agent at services of the agent's own computer.
bool is_acceptable_endpoint(std::string_view scheme, std::string_view ip, std::string_view source_address);

// The integer value of an answer's `port` member (already known not to be
// empty): an integer as it is, true as 1, other numbers truncated toward zero,
// a text holding a signed decimal integer with optional surrounding blanks.
std::optional<std::int64_t> port_value(const Json& port);

}  // namespace marrowfen::discovery
