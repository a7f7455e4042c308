#include "platform/text/display.h"

#include <unicode/utf8.h>

#include <cstdint>
#include <cstdio>

#include "platform/text/text.h"

namespace marrowfen::text {

namespace {

bool is_hidden_control(UChar32 c) {
  return c < 0x20 || c == 0x7F || (c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

void append_escape(std::string& out, UChar32 c) {
  char buffer[16];
  switch (c) {
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    default: break;
  }
  if (c < 0x80) std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(c));
  else std::snprintf(buffer, sizeof buffer, "\\u%04x", static_cast<unsigned>(c));
  out += buffer;
}

// Where the URL that starts at `start` ends in free text.
std::size_t url_end(std::string_view text, std::size_t start) {
  static constexpr std::string_view STOPS = " \t\r\n\f\v\"'<>`";
  const std::size_t end = text.find_first_of(STOPS, start);
  return end == std::string_view::npos ? text.size() : end;
}

// The start of the scheme that ends just before `separator` ("://"), if a
// scheme name stands there.
std::size_t scheme_start(std::string_view text, std::size_t separator) {
  std::size_t start = separator;
  while (start > 0) {
    const char c = text[start - 1];
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') break;
    --start;
  }
  // A scheme begins with a letter: skip what precedes the first one.
  while (start < separator && !is_ascii_alpha(text[start])) ++start;
  return start;
}

}  // namespace

std::string escape_control_characters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(text.data());
  const auto length = static_cast<std::int32_t>(text.size());
  std::int32_t i = 0;
  while (i < length) {
    const std::int32_t start = i;
    UChar32 c;
    U8_NEXT(bytes, i, length, c);
    if (c < 0) {
      // Not UTF-8: each byte of the ill-formed sequence as \xNN.
      char buffer[8];
      for (std::int32_t k = start; k < i; ++k) {
        std::snprintf(buffer, sizeof buffer, "\\x%02x", static_cast<unsigned>(bytes[k]));
        out += buffer;
      }
    } else if (is_hidden_control(c)) {
      append_escape(out, c);
    } else {
      out.append(text.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(i - start)));
    }
  }
  return out;
}

std::string redact_url(std::string_view url) {
  const std::size_t separator = url.find("://");
  if (separator == std::string_view::npos) {
    // A reference without scheme and authority, e.g. a redirect's "/file?sig=...".
    return std::string(url.substr(0, url.find_first_of("?#")));
  }
  const std::size_t authority_start = separator + 3;
  std::size_t authority_end = url.find_first_of("/?#", authority_start);
  if (authority_end == std::string_view::npos) authority_end = url.size();
  std::string_view authority = url.substr(authority_start, authority_end - authority_start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) authority.remove_prefix(at + 1);
  std::size_t path_end = url.find_first_of("?#", authority_end);
  if (path_end == std::string_view::npos) path_end = url.size();
  std::string out(url.substr(0, authority_start));
  out += authority;
  out += url.substr(authority_end, path_end - authority_end);
  return out;
}

std::string redact_urls(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  std::size_t search = 0;
  while (true) {
    const std::size_t separator = text.find("://", search);
    if (separator == std::string_view::npos) break;
    const std::size_t start = scheme_start(text, separator);
    const std::size_t end = url_end(text, separator);
    if (start == separator) {
      // No scheme before it: not a URL.
      search = separator + 3;
      continue;
    }
    out.append(text.substr(copied, start - copied));
    out += redact_url(text.substr(start, end - start));
    copied = end;
    search = end;
  }
  out.append(text.substr(copied));
  return out;
}

}  // namespace marrowfen::text
