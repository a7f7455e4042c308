#include "platform/json/json.h"

#include "platform/text/text.h"

#include <cstdint>
#include <string>

namespace marrowfen::json {

namespace {

// Deeper nesting than this is refused by `loads`: the writers and the copies of
// a value recurse once per level, and no document of this program comes close.
constexpr int MAX_DEPTH = 512;

// A string literal with every character outside printable ASCII escaped as
// "\uXXXX" (lower-case hex); bytes that are not UTF-8 become U+FFFD.
void write_string(std::string& out, const std::string& text) {
  out += Json(text).dump(-1, ' ', true, Json::error_handler_t::replace);
}

void write_compact(std::string& out, const Json& value) {
  switch (value.type()) {
    case Json::value_t::object: {
      out += '{';
      bool first = true;
      for (const auto& [key, item] : value.items()) {
        if (!first) out += ", ";
        first = false;
        write_string(out, key);
        out += ": ";
        write_compact(out, item);
      }
      out += '}';
      break;
    }
    case Json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_compact(out, item);
      }
      out += ']';
      break;
    }
    case Json::value_t::string:
      write_string(out, value.get_ref<const std::string&>());
      break;
    case Json::value_t::discarded:
      out += "null";
      break;
    default:
      out += value.dump();
  }
}

void write_indented(std::string& out, const Json& value, int depth, std::string_view line_end) {
  const bool object = value.is_object();
  if ((!object && !value.is_array()) || value.empty()) {
    write_compact(out, value);
    return;
  }
  const std::string inner(2 * static_cast<std::size_t>(depth + 1), ' ');
  out += object ? '{' : '[';
  bool first = true;
  for (auto it = value.begin(); it != value.end(); ++it) {
    if (!first) out += ',';
    first = false;
    out += line_end;
    out += inner;
    if (object) {
      write_string(out, it.key());
      out += ": ";
    }
    write_indented(out, it.value(), depth + 1, line_end);
  }
  out += line_end;
  out.append(2 * static_cast<std::size_t>(depth), ' ');
  out += object ? '}' : ']';
}

// The deepest nesting of arrays and objects in the text, brackets inside
// strings not counted; stops counting once `limit` is passed.
int nesting_depth(std::string_view text, int limit) {
  int depth = 0;
  int deepest = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > deepest) deepest = depth;
      if (deepest > limit) break;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return deepest;
}

// The parser's description without its "[json.exception.parse_error.101] " tag.
std::string describe(const std::exception& failure) {
  std::string text = failure.what();
  if (!text.empty() && text.front() == '[') {
    const auto end = text.find("] ");
    if (end != std::string::npos) text.erase(0, end + 2);
  }
  return text;
}

}  // namespace

std::string dumps(const Json& value) {
  std::string out;
  write_compact(out, value);
  return out;
}

std::string dumps_indented(const Json& value, std::string_view line_end) {
  std::string out;
  write_indented(out, value, 0, line_end);
  return out;
}

Json loads(std::string_view text) {
  if (text.starts_with("\xEF\xBB\xBF")) throw ValueError("Unexpected UTF-8 byte-order mark");
  if (!text::is_valid_utf8(text)) throw ValueError("The text is not valid UTF-8");
  if (nesting_depth(text, MAX_DEPTH) > MAX_DEPTH) throw ValueError("The JSON text is nested too deeply");
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const Json::exception& failure) {
    throw ValueError(describe(failure));
  }
}

bool is_empty(const Json& value) {
  switch (value.type()) {
    case Json::value_t::null:
    case Json::value_t::discarded:
      return true;
    case Json::value_t::boolean:
      return !value.get<bool>();
    case Json::value_t::number_integer:
      return value.get<std::int64_t>() == 0;
    case Json::value_t::number_unsigned:
      return value.get<std::uint64_t>() == 0;
    case Json::value_t::number_float:
      return value.get<double>() == 0.0;
    case Json::value_t::string:
      return value.get_ref<const std::string&>().empty();
    case Json::value_t::binary:
      return value.get_binary().empty();
    case Json::value_t::array:
    case Json::value_t::object:
      return value.empty();
  }
  return true;
}

const Json& member(const Json& object, std::string_view key) {
  static const Json* const none = new Json();
  if (!object.is_object()) return *none;
  const auto it = object.find(std::string(key));
  return it == object.end() ? *none : it.value();
}

const Json& required_member(const Json& object, std::string_view key) {
  if (!object.is_object()) throw KeyError(key);
  const auto it = object.find(std::string(key));
  if (it == object.end()) throw KeyError(key);
  return it.value();
}

std::string as_text(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::array:
    case Json::value_t::object:
      return dumps(value);
    default:
      return value.dump();
  }
}

}  // namespace marrowfen::json
