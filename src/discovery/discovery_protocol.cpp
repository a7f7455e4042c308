#include "discovery/discovery_protocol.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "platform/json/json.h"
#include "platform/text/text.h"

namespace marrowfen::discovery {
namespace {

std::string request_text(const char* type, const char* service, int response_port) {
  Json request = Json::object();
  request["type"] = type;
  request["service"] = service;
  request["response_port"] = response_port;
  return json::dumps(request);
}

// Whether arrays and objects nest no deeper than `limit`; strings are skipped.
bool nesting_within(std::string_view text, int limit) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  for (char c : text) {
    if (in_string) {
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') in_string = false;
      continue;
    }
    switch (c) {
      case '"': in_string = true; break;
      case '[':
      case '{':
        if (++depth > limit) return false;
        break;
      case ']':
      case '}': --depth; break;
      default: break;
    }
  }
  return true;
}

// A text holding a signed decimal integer, if it fits in 64 bits.
std::optional<std::int64_t> decimal_text_value(std::string_view text) {
  const auto digits = text::signed_decimal(text);
  if (!digits) return std::nullopt;
  std::int64_t value = 0;
  const auto [end, error] = std::from_chars(digits->data(), digits->data() + digits->size(), value);
  if (error != std::errc() || end != digits->data() + digits->size()) return std::nullopt;
  return value;
}

// Characters of UTF-8 text: every byte that does not continue a character.
std::size_t character_count(std::string_view text) {
  std::size_t count = 0;
  for (char c : text) count += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return count;
}

bool longer_than(std::string_view text, std::size_t limit) { return character_count(text) > limit; }

// The member as text, or `fallback` when it is empty.
std::string text_or(const Json& value, std::string fallback) {
  return json::is_set(value) ? json::as_text(value) : std::move(fallback);
}

}  // namespace

bool is_accepted_response_type(std::string_view type) { return type == RESPONSE_TYPE || type == LEGACY_RESPONSE_TYPE; }

std::string build_request(int response_port) { return request_text(REQUEST_TYPE, REQUEST_SERVICE, response_port); }

std::string build_legacy_request(int response_port) {
  return request_text(LEGACY_REQUEST_TYPE, LEGACY_REQUEST_SERVICE, response_port);
}

std::optional<std::int64_t> port_value(const Json& port) {
  if (port.is_number_unsigned()) {
    auto value = port.get<std::uint64_t>();
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (port.is_number_integer()) return port.get<std::int64_t>();
  if (port.is_boolean()) return port.get<bool>() ? 1 : 0;
  if (port.is_number_float()) {
    double value = std::trunc(port.get<double>());
    // The range of int64: [-2^63, 2^63).
    if (!(value >= -9223372036854775808.0 && value < 9223372036854775808.0)) return std::nullopt;
    return static_cast<std::int64_t>(value);
  }
  if (port.is_string()) return decimal_text_value(port.get_ref<const std::string&>());
  return std::nullopt;
}

std::optional<ParsedAnswer> parse_answer(std::string_view bytes, std::string_view source_address) {
  if (!nesting_within(bytes, MAX_ANSWER_DEPTH)) return std::nullopt;
  Json answer;
  try {
    answer = json::loads(bytes);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  if (!answer.is_object()) return std::nullopt;

  const Json& type = json::member(answer, "type");
  if (!type.is_string() || !is_accepted_response_type(type.get_ref<const std::string&>())) return std::nullopt;

  std::int64_t port = DEFAULT_PRINTER_PORT;
  const Json& port_member = json::member(answer, "port");
  if (json::is_set(port_member)) {
    auto value = port_value(port_member);
    if (!value) return std::nullopt;
    port = *value;
  }

  ParsedAnswer parsed;
  parsed.source_address = std::string(source_address);
  std::string ip = text_or(json::member(answer, "ip"), std::string(source_address));
  std::string scheme = text_or(json::member(answer, "scheme"), DEFAULT_SCHEME);
  if (!is_acceptable_endpoint(scheme, ip, source_address)) return std::nullopt;
  parsed.host = text_or(json::member(answer, "hostname"), "");
  // Texts that every entry of the answer shares: when one is too long, so is
  // every record the answer would make.
  const bool answer_too_long = longer_than(ip, MAX_ADDRESS_LENGTH) || longer_than(parsed.host, MAX_HOST_LENGTH);
  parsed.endpoint = scheme + "://" + ip + ":" + std::to_string(port);

  std::string answer_name = text_or(json::member(answer, "printer_name"), DEFAULT_PRINTER_NAME);
  auto add_entry = [&](const Json& entry) {
    if (!entry.is_object()) return;
    if (answer_too_long || parsed.entries.size() == MAX_ANSWER_PRINTERS) {
      ++parsed.dropped;
      return;
    }
    AnswerEntry read{text_or(json::member(entry, "printer_name"), answer_name),
                     text_or(json::member(entry, "default_page_size"), "")};
    if (longer_than(read.name, MAX_NAME_LENGTH) || longer_than(read.default_page_size, MAX_PAGE_SIZE_LENGTH)) {
      ++parsed.dropped;
      return;
    }
    parsed.entries.push_back(std::move(read));
  };
  const Json& printers = json::member(answer, "printers");
  if (printers.is_array()) {
    for (const Json& entry : printers) add_entry(entry);
  } else {
    add_entry(answer);
  }
  return parsed;
}

}  // namespace marrowfen::discovery
