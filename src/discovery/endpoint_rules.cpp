// Which endpoints an answer may name: see is_acceptable_endpoint(). Pure text
// work, with the address forms the system's resolver and libcurl read written
// out here, so the rule is the same on every system.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "discovery/discovery_protocol.h"

namespace marrowfen::discovery {
namespace {

char ascii_lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
  return true;
}

bool ends_with_ignoring_case(std::string_view text, std::string_view tail) {
  return text.size() >= tail.size() && equals_ignoring_case(text.substr(text.size() - tail.size()), tail);
}

int digit_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = ascii_lower(c);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// An IPv4 address in any numbers-and-dots form inet_aton() reads (and libcurl
// normalises): one to four parts, each decimal, octal with a leading 0 or
// hexadecimal with 0x, the last part filling the remaining bytes.
std::optional<std::uint32_t> ipv4_value(std::string_view text) {
  std::array<std::uint64_t, 4> parts{};
  std::size_t count = 0;
  std::size_t i = 0;
  while (true) {
    if (count == 4 || i == text.size()) return std::nullopt;
    int base = 10;
    if (text[i] == '0') {
      base = 8;
      if (i + 1 < text.size() && ascii_lower(text[i + 1]) == 'x') {
        base = 16;
        i += 2;
      }
    }
    const std::size_t start = i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] != '.'; ++i) {
      const int digit = digit_value(text[i]);
      if (digit < 0 || digit >= base) return std::nullopt;
      value = value * static_cast<unsigned>(base) + static_cast<unsigned>(digit);
      if (value > 0xFFFFFFFFu) return std::nullopt;
    }
    // "0x" alone is zero for inet_aton; an octal part keeps its leading 0.
    if (i == start && base != 16) return std::nullopt;
    parts[count++] = value;
    if (i == text.size()) break;
    ++i;  // the dot
  }
  std::uint64_t address = 0;
  for (std::size_t k = 0; k + 1 < count; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    address |= parts[k] << (24 - 8 * k);
  }
  const std::uint64_t last_limit = 0xFFFFFFFFull >> (8 * (count - 1));
  if (parts[count - 1] > last_limit) return std::nullopt;
  return static_cast<std::uint32_t>(address | parts[count - 1]);
}

// An IPv6 address in its textual forms (groups of hexadecimal digits, one "::",
// a dotted IPv4 tail), without brackets or zone.
std::optional<std::array<std::uint8_t, 16>> ipv6_value(std::string_view text) {
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  } else if (!text.empty() && text[0] == ':') {
    return std::nullopt;
  }
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && text[i] != ':') ++i;
    std::string_view piece = text.substr(start, i - start);
    if (piece.find('.') != std::string_view::npos) {
      // The IPv4 tail ends the text and fills two groups.
      if (i != text.size() || count > 6) return std::nullopt;
      std::size_t dots = 0;
      for (char c : piece) dots += c == '.';
      if (dots != 3) return std::nullopt;
      const auto v4 = ipv4_value(piece);
      if (!v4) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(*v4 >> 16);
      groups[count++] = static_cast<std::uint16_t>(*v4 & 0xFFFF);
      break;
    }
    if (piece.empty() || piece.size() > 4 || count == 8) return std::nullopt;
    std::uint16_t value = 0;
    for (char c : piece) {
      const int digit = digit_value(c);
      if (digit < 0) return std::nullopt;
      value = static_cast<std::uint16_t>(value * 16 + digit);
    }
    groups[count++] = value;
    if (i == text.size()) break;
    ++i;  // the colon
    if (i < text.size() && text[i] == ':') {
      if (gap) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a trailing single colon
    }
  }
  if (gap ? count > 7 : count != 8) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  if (gap) {
    const std::size_t tail = count - *gap;
    for (std::size_t k = 0; k < *gap; ++k) full[k] = groups[k];
    for (std::size_t k = 0; k < tail; ++k) full[8 - tail + k] = groups[*gap + k];
  } else {
    full = groups;
  }
  std::array<std::uint8_t, 16> bytes{};
  for (std::size_t k = 0; k < 8; ++k) {
    bytes[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    bytes[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
  }
  return bytes;
}

bool ipv6_text(std::string_view text) { return ipv6_value(text).has_value(); }

// Loopback 127/8, "this host" 0/8, link-local 169.254/16, multicast 224/4.
bool is_special_ipv4(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  return first == 127 || first == 0 || (address >> 16) == 0xA9FE || (first & 0xF0) == 0xE0;
}

// The IPv4 address an IPv6 one stands for: mapped (::ffff:a.b.c.d) or
// compatible (::a.b.c.d, which also covers :: and ::1).
std::optional<std::uint32_t> embedded_ipv4(const std::array<std::uint8_t, 16>& bytes) {
  for (std::size_t k = 0; k < 10; ++k)
    if (bytes[k] != 0) return std::nullopt;
  if (!((bytes[10] == 0 && bytes[11] == 0) || (bytes[10] == 0xFF && bytes[11] == 0xFF))) return std::nullopt;
  return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8) |
         bytes[15];
}

// Link-local fe80::/10, multicast ff00::/8 (loopback and unspecified are
// embedded IPv4 forms).
bool is_special_ipv6(const std::array<std::uint8_t, 16>& bytes) {
  return bytes[0] == 0xFF || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
}

// Names every system resolves to its own loopback, without asking DNS.
bool is_loopback_name(std::string_view name) {
  for (std::string_view known : {"localhost", "localhost.localdomain", "ip6-localhost", "ip6-loopback"})
    if (equals_ignoring_case(name, known)) return true;
  return ends_with_ignoring_case(name, ".localhost");
}

// Whether the text could change which host "{scheme}://{ip}:{port}" names: a
// colon outside brackets is allowed only in an IPv6 address, which is then
// judged like one in brackets.
bool ipv6_text(std::string_view text);

bool reshapes_url(std::string_view ip) {
  const bool bracketed = !ip.empty() && ip.front() == '[';
  if (!bracketed && ip.find(':') != std::string_view::npos && !ipv6_text(ip)) return true;
  for (unsigned char c : ip) {
    if (c <= 0x20 || c == 0x7F) return true;
    switch (c) {
      case '@': case '/': case '\\': case '?': case '#': return true;
      case '%': if (!bracketed) return true; break;
      default: break;
    }
  }
  return false;
}

// What the host of the endpoint is, when it names this computer or a
// special address; none for an ordinary name or address.
enum class SpecialKind { None, LoopbackName, Ipv4, Ipv6 };

struct Special {
  SpecialKind kind = SpecialKind::None;
  std::uint32_t ipv4 = 0;
};

Special special_host(std::string_view ip) {
  std::string_view host = ip;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
    host = host.substr(0, host.find('%'));  // a zone
  }
  // A name with its final dot is the same name.
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (is_loopback_name(host)) return {SpecialKind::LoopbackName};
  if (auto v4 = ipv4_value(host)) return is_special_ipv4(*v4) ? Special{SpecialKind::Ipv4, *v4} : Special{};
  if (host.find(':') != std::string_view::npos) {
    if (auto v6 = ipv6_value(host)) {
      if (auto v4 = embedded_ipv4(*v6)) return is_special_ipv4(*v4) ? Special{SpecialKind::Ipv4, *v4} : Special{};
      if (is_special_ipv6(*v6)) return {SpecialKind::Ipv6};
    }
  }
  return {};
}

}  // namespace

bool is_acceptable_endpoint(std::string_view scheme, std::string_view ip, std::string_view source_address) {
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https")) return false;
  if (reshapes_url(ip)) return false;
  const Special special = special_host(ip);
  const auto source = ipv4_value(source_address);
  switch (special.kind) {
    case SpecialKind::None: return true;
    case SpecialKind::LoopbackName: return source && *source == 0x7F000001u;
    case SpecialKind::Ipv4: return source && *source == special.ipv4;
    case SpecialKind::Ipv6: return false;  // answers come over IPv4
  }
  return false;
}

}  // namespace marrowfen::discovery
