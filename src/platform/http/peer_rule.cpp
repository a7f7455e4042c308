// Which peers a request under a PeerRule may reach: see is_allowed_peer(). The
// peer is the numeric address libcurl reports for the connection, so only the
// plain forms are read here: dotted decimal IPv4, and IPv6 in hexadecimal
// groups with at most one "::" and an optional dotted IPv4 tail.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

#include "platform/http/http.h"

namespace marrowfen::http {
namespace {

using Ipv6 = std::array<std::uint8_t, 16>;

constexpr std::uint32_t IPV4_LOOPBACK = 0x7F000001u;

// Four decimal parts of at most three digits, each up to 255.
std::optional<std::uint32_t> dotted_decimal(std::string_view text) {
  std::uint32_t address = 0;
  std::size_t i = 0;
  for (int part = 0; part < 4; ++part) {
    if (part > 0) {
      if (i == text.size() || text[i] != '.') return std::nullopt;
      ++i;
    }
    const std::size_t start = i;
    unsigned value = 0;
    while (i < text.size() && text[i] >= '0' && text[i] <= '9' && i - start < 3) {
      value = value * 10 + static_cast<unsigned>(text[i] - '0');
      ++i;
    }
    if (i == start || value > 255) return std::nullopt;
    address = (address << 8) | value;
  }
  if (i != text.size()) return std::nullopt;
  return address;
}

int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An IPv6 address; a zone ("%eth0") is left out of the judgement.
std::optional<Ipv6> ipv6(std::string_view text) {
  text = text.substr(0, text.find('%'));
  std::array<std::uint16_t, 8> groups{};
  std::size_t count = 0;
  std::optional<std::size_t> gap;
  std::size_t i = 0;
  if (text.substr(0, 2) == "::") {
    gap = 0;
    i = 2;
  }
  while (i < text.size()) {
    const std::size_t start = i;
    while (i < text.size() && text[i] != ':') ++i;
    const std::string_view piece = text.substr(start, i - start);
    if (piece.find('.') != std::string_view::npos) {
      // A dotted IPv4 tail ends the text and fills the last two groups.
      const auto tail = dotted_decimal(piece);
      if (!tail || i != text.size() || count > 6) return std::nullopt;
      groups[count++] = static_cast<std::uint16_t>(*tail >> 16);
      groups[count++] = static_cast<std::uint16_t>(*tail & 0xFFFF);
      break;
    }
    if (piece.empty() || piece.size() > 4 || count == 8) return std::nullopt;
    unsigned value = 0;
    for (char c : piece) {
      const int digit = hex_digit(c);
      if (digit < 0) return std::nullopt;
      value = value * 16 + static_cast<unsigned>(digit);
    }
    groups[count++] = static_cast<std::uint16_t>(value);
    if (i == text.size()) break;
    ++i;  // the colon
    if (i < text.size() && text[i] == ':') {
      if (gap) return std::nullopt;
      gap = count;
      ++i;
    } else if (i == text.size()) {
      return std::nullopt;  // a single colon at the end
    }
  }
  if (gap ? count > 7 : count != 8) return std::nullopt;
  std::array<std::uint16_t, 8> full{};
  const std::size_t head = gap.value_or(count);
  const std::size_t tail = count - head;
  for (std::size_t k = 0; k < head; ++k) full[k] = groups[k];
  for (std::size_t k = 0; k < tail; ++k) full[8 - tail + k] = groups[head + k];
  Ipv6 bytes{};
  for (std::size_t k = 0; k < 8; ++k) {
    bytes[2 * k] = static_cast<std::uint8_t>(full[k] >> 8);
    bytes[2 * k + 1] = static_cast<std::uint8_t>(full[k] & 0xFF);
  }
  return bytes;
}

// The IPv4 address an IPv6 one stands for: mapped (::ffff:a.b.c.d) or
// compatible (::a.b.c.d, which covers :: and ::1 as well; ::1 is 0.0.0.1 there
// and judged apart).
std::optional<std::uint32_t> embedded_ipv4(const Ipv6& bytes) {
  for (std::size_t k = 0; k < 10; ++k)
    if (bytes[k] != 0) return std::nullopt;
  if (!((bytes[10] == 0 && bytes[11] == 0) || (bytes[10] == 0xFF && bytes[11] == 0xFF))) return std::nullopt;
  return (std::uint32_t{bytes[12]} << 24) | (std::uint32_t{bytes[13]} << 16) | (std::uint32_t{bytes[14]} << 8) |
         bytes[15];
}

bool is_ipv6_loopback(const Ipv6& bytes) {
  for (std::size_t k = 0; k < 15; ++k)
    if (bytes[k] != 0) return false;
  return bytes[15] == 1;
}

// Loopback 127/8, "this host" 0/8, link-local 169.254/16, multicast 224/4.
bool is_special_ipv4(std::uint32_t address) {
  const std::uint32_t first = address >> 24;
  return first == 127 || first == 0 || (address >> 16) == 0xA9FE || (first & 0xF0) == 0xE0;
}

// Link-local fe80::/10, multicast ff00::/8.
bool is_special_ipv6(const Ipv6& bytes) {
  return bytes[0] == 0xFF || (bytes[0] == 0xFE && (bytes[1] & 0xC0) == 0x80);
}

}  // namespace

bool is_allowed_peer(std::string_view peer, const PeerRule& rule) {
  const std::optional<std::uint32_t> announced = dotted_decimal(rule.announced_from);
  std::optional<std::uint32_t> v4 = dotted_decimal(peer);
  if (!v4) {
    const auto v6 = ipv6(peer);
    if (!v6) return false;
    if (is_ipv6_loopback(*v6)) return announced == IPV4_LOOPBACK;
    v4 = embedded_ipv4(*v6);
    if (!v4) return !is_special_ipv6(*v6);
  }
  return !is_special_ipv4(*v4) || announced == *v4;
}

}  // namespace marrowfen::http
