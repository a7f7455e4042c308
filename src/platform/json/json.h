#pragma once
// JSON helpers shared by the configuration files, the service API and discovery.

#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace marrowfen {

using Json = nlohmann::ordered_json;

// A value error: bad input such as an unreadable file or a wrong member value.
class ValueError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A lookup failure for a missing member; its description is the member's name in
// single quotes, e.g. "'sha256'".
class KeyError : public std::runtime_error {
 public:
  explicit KeyError(std::string_view key) : std::runtime_error("'" + std::string(key) + "'"), _key(key) {}
  const std::string& key() const { return _key; }

 private:
  std::string _key;
};

namespace json {

// One line with ", " between members or elements and ": " after keys,
// e.g. {"type": "x", "response_port": 5}; every non-ASCII character as a
// "\uXXXX" escape (lower-case hex, a surrogate pair beyond U+FFFF), so the
// text is pure ASCII. Used for request bodies and datagrams.
std::string dumps(const Json& value);

// The file form: two-space indentation, one member per line, "\uXXXX" escapes,
// `line_end` between lines and none after the last one.
std::string dumps_indented(const Json& value, std::string_view line_end = "\n");

// Parses UTF-8 text strictly (a byte-order mark, invalid UTF-8 or trailing
// garbage fail). Throws ValueError with the reader's description.
Json loads(std::string_view text);

// "Empty": missing (null here), null, false, a number equal to zero, an empty
// text, array or object. "Set" is the opposite.
bool is_empty(const Json& value);
inline bool is_set(const Json& value) { return !is_empty(value); }

// A member of an object, or null when the value is not an object or lacks it.
const Json& member(const Json& object, std::string_view key);

// Taking a value "as text": a string unchanged, a whole number in decimal digits,
// other numbers in their shortest JSON form, true/false/null as "true"/"false"/
// "" and arrays/objects in their compact JSON form.
std::string as_text(const Json& value);

// Unicode default lower-casing (no locale), by ICU.
std::string unicode_lower(std::string_view utf8);

// Whether the bytes are valid UTF-8.
bool is_valid_utf8(std::string_view bytes);

}  // namespace json
}  // namespace marrowfen
