#pragma once
// Text helpers every layer shares: ASCII character classes and case changes that
// never follow the process locale, UTF-8 checks and cuts, and small readers.
//
// Protocol words (schemes, host names, header names, methods, charsets) are ASCII,
// and their handling must not change with LANG or LC_ALL: in a Turkish locale
// the C library's tolower leaves 'I' as it is, or turns it into a dotless 'ı'.
// So nothing here calls <cctype>.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace marrowfen::text {

constexpr bool is_ascii_upper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool is_ascii_lower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool is_ascii_alpha(char c) { return is_ascii_upper(c) || is_ascii_lower(c); }
constexpr bool is_ascii_digit(char c) { return c >= '0' && c <= '9'; }
constexpr bool is_ascii_alnum(char c) { return is_ascii_alpha(c) || is_ascii_digit(c); }
constexpr bool is_ascii_hex_digit(char c) {
  return is_ascii_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// ASCII-only case changes; every other byte stays as it is.
constexpr char ascii_lower(char c) { return is_ascii_upper(c) ? static_cast<char>(c - 'A' + 'a') : c; }
constexpr char ascii_upper(char c) { return is_ascii_lower(c) ? static_cast<char>(c - 'a' + 'A') : c; }
std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

// Whether the text has the form of a URL scheme: a letter, then letters, digits,
// '+', '-' or '.'.
bool is_scheme_name(std::string_view text);

// The text without leading and trailing spaces, tabs, carriage returns and line feeds.
std::string_view trim(std::string_view text);

// The text without the slashes at its end, e.g. "https://host/" -> "https://host".
std::string strip_trailing_slashes(std::string_view text);

// A decimal integer with an optional sign and surrounding blanks (space, \t, \n,
// \r, \f, \v), in its plain form: no '+', no leading zeros, "0" for any zero,
// e.g. " -007 " -> "-7". Of any length. None when the text holds anything else.
std::optional<std::string> signed_decimal(std::string_view text);

// The first `count` characters (code points) of UTF-8 text; a continuation byte
// never starts a character, so the cut never splits one.
std::string first_characters(std::string_view text, std::size_t count);

// Whether the bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing beyond U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Unicode default lower-casing (no locale), by ICU.
std::string unicode_lower(std::string_view utf8);

}  // namespace marrowfen::text
