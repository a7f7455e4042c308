#pragma once
// JSON helpers shared by the configuration files, the service API and discovery.

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "platform/errors/errors.h"

namespace marrowfen {

using Json = nlohmann::ordered_json;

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

// A member of an object; throws KeyError naming it when the value is not an
// object or lacks it.
const Json& required_member(const Json& object, std::string_view key);

// Taking a value "as text": a string unchanged, a whole number in decimal digits,
// other numbers in their shortest JSON form, true/false/null as "true"/"false"/
// "" and arrays/objects in their compact JSON form.
std::string as_text(const Json& value);

}  // namespace json
}  // namespace marrowfen
