#include "platform/text/text.h"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <cstdint>

namespace marrowfen::text {

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_upper(c);
  return out;
}

bool is_scheme_name(std::string_view text) {
  if (text.empty() || !is_ascii_alpha(text.front())) return false;
  for (const char c : text) {
    if (!is_ascii_alnum(c) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

std::string strip_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

std::optional<std::string> signed_decimal(std::string_view text) {
  constexpr std::string_view BLANKS = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(BLANKS);
  if (first == std::string_view::npos) return std::nullopt;
  text = text.substr(first, text.find_last_not_of(BLANKS) - first + 1);
  bool negative = false;
  if (text.front() == '+' || text.front() == '-') {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  if (text.empty()) return std::nullopt;
  for (const char c : text) {
    if (!is_ascii_digit(c)) return std::nullopt;
  }
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  if (text == "0") return std::string(text);
  return negative ? "-" + std::string(text) : std::string(text);
}

std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t characters = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) {
      if (characters == count) return std::string(text.substr(0, i));
      ++characters;
    }
  }
  return std::string(text);
}

std::string unicode_lower(std::string_view utf8) {
  icu::UnicodeString text = icu::UnicodeString::fromUTF8(icu::StringPiece(utf8.data(), static_cast<int32_t>(utf8.size())));
  text.toLower(icu::Locale::getRoot());
  std::string out;
  text.toUTF8String(out);
  return out;
}

bool is_valid_utf8(std::string_view bytes) {
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  const std::size_t n = bytes.size();
  std::size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      ++i;
      continue;
    }
    std::size_t count;
    unsigned char low = 0x80, high = 0xBF;  // range of the second byte
    if (b >= 0xC2 && b <= 0xDF) count = 1;
    else if (b == 0xE0) count = 2, low = 0xA0;
    else if (b == 0xED) count = 2, high = 0x9F;
    else if (b >= 0xE1 && b <= 0xEF) count = 2;
    else if (b == 0xF0) count = 3, low = 0x90;
    else if (b >= 0xF1 && b <= 0xF3) count = 3;
    else if (b == 0xF4) count = 3, high = 0x8F;
    else return false;
    if (n - i <= count) return false;
    if (p[i + 1] < low || p[i + 1] > high) return false;
    for (std::size_t k = 2; k <= count; ++k)
      if ((p[i + k] & 0xC0) != 0x80) return false;
    i += count + 1;
  }
  return true;
}

}  // namespace marrowfen::text
