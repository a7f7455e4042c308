#pragma once
// Small text helpers shared by the HTTP sources; not part of the public header.

#include <string>
#include <string_view>

namespace marrowfen::http::detail {

// ASCII-only case changes: header names, schemes, methods and charsets are ASCII,
// and the result must not depend on the process locale.
inline std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

inline std::string ascii_upper(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The text without leading and trailing spaces, tabs, carriage returns and line feeds.
inline std::string_view trim(std::string_view text) {
  const auto first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t\r\n");
  return text.substr(first, last - first + 1);
}

}  // namespace marrowfen::http::detail
