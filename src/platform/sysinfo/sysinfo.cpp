#include "platform/sysinfo/sysinfo.h"

namespace marrowfen::sysinfo::detail {

// No blanks (they become '_'), no separators other than '-', no "unknown"
// parts, no doubled or trailing '-'.
std::string platform_string(const std::vector<std::string>& parts) {
  std::string joined;
  for (const auto& part : parts) {
    if (part.empty()) continue;
    if (!joined.empty()) joined += '-';
    joined += part;
  }
  std::string out;
  for (char c : joined) {
    switch (c) {
      case ' ': out += '_'; break;
      case '/': case '\\': case ':': case ';': case '"': case '(': case ')': out += '-'; break;
      default: out += c;
    }
  }
  for (std::size_t at; (at = out.find("unknown")) != std::string::npos;) out.erase(at, 7);
  for (std::size_t at; (at = out.find("--")) != std::string::npos;) out.erase(at, 1);
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

}  // namespace marrowfen::sysinfo::detail
