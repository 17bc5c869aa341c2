/*
 * Parses a URL text into scheme, authority, path and presence flags, and refuses malformed parts.
 * ParseURL cuts off the fragment, reads the scheme and cuts off the query. Only when the rest
 * starts with "//" does it pass the authority to ParseHostPort. ParseHostPort checks bracketed
 * IPv6 literals through ParseIPv6 and checks other hosts character by character. ParseIPv6 reuses
 * ParseIPv4 for a dotted tail, and IsLoopbackHost reuses both parsers.
 */
#include "config/url.h"

#include <array>
#include <cstdint>

#include "core/strings.h"

namespace velmdoc::config::internal {
namespace {

bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsHex(char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

bool AllDigits(std::string_view s) {
  for (char c : s) {
    if (!IsDigit(c)) return false;
  }
  return true;
}

// Dotted decimal with exactly four parts, each 0..255 without leading zeros.
std::optional<std::array<std::uint8_t, 4>> ParseIPv4(std::string_view s) {
  std::array<std::uint8_t, 4> out{};
  for (int i = 0; i < 4; ++i) {
    std::size_t dot = s.find('.');
    // The fourth part takes all that is left, so "1.2.3.4.5" fails because its last part "4.5" is
    // not all digits.
    std::string_view part = i < 3 ? s.substr(0, dot) : s;
    if (i < 3 && dot == std::string_view::npos) return std::nullopt;
    if (part.empty() || part.size() > 3 || !AllDigits(part)) return std::nullopt;
    if (part.size() > 1 && part[0] == '0') return std::nullopt;
    int value = 0;
    for (char c : part) value = value * 10 + (c - '0');
    if (value > 255) return std::nullopt;
    out[i] = static_cast<std::uint8_t>(value);
    if (i < 3) s.remove_prefix(dot + 1);
  }
  return out;
}

// RFC 4291 text form: up to eight groups, one "::", an optional dotted IPv4 tail.
std::optional<std::array<std::uint8_t, 16>> ParseIPv6(std::string_view s) {
  std::array<std::uint8_t, 16> out{};
  int filled = 0;   // bytes written
  int gap_at = -1;  // byte index of "::"
  // A leading "::" is consumed whole, with the gap at byte 0, because the split below would
  // otherwise read empty groups.
  if (s.starts_with("::")) {
    gap_at = 0;
    s.remove_prefix(2);
  }
  while (!s.empty() && filled < 16) {
    std::size_t colon = s.find(':');
    std::string_view group = s.substr(0, colon);
    if (group.find('.') != std::string_view::npos) {
      // The IPv4 tail must end the text and fit in the last four bytes.
      if (colon != std::string_view::npos || filled > 12) return std::nullopt;
      auto v4 = ParseIPv4(group);
      if (!v4) return std::nullopt;
      for (std::uint8_t b : *v4) out[filled++] = b;
      s = {};
      break;
    }
    if (group.empty() || group.size() > 4) return std::nullopt;
    unsigned value = 0;
    for (char c : group) {
      if (!IsHex(c)) return std::nullopt;
      // (c | 0x20) lower-cases a letter, so 'B' and 'b' both give 11. At most four digits keep the
      // value within 0xFFFF.
      value = value * 16 + static_cast<unsigned>(IsDigit(c) ? c - '0' : (c | 0x20) - 'a' + 10);
    }
    out[filled++] = static_cast<std::uint8_t>(value >> 8);
    out[filled++] = static_cast<std::uint8_t>(value & 0xFF);
    if (colon == std::string_view::npos) {
      s = {};
      break;
    }
    s.remove_prefix(colon + 1);
    // A colon right after the separator is the "::" gap, recorded as the byte count so far. A
    // second gap fails.
    if (s.starts_with(":")) {
      if (gap_at >= 0) return std::nullopt;
      gap_at = filled;
      s.remove_prefix(1);
    } else if (s.empty()) {
      return std::nullopt;  // trailing single colon
    }
  }
  if (!s.empty()) return std::nullopt;
  if (gap_at < 0) {
    if (filled != 16) return std::nullopt;
    return out;
  }
  if (filled == 16) return std::nullopt;  // "::" must stand for at least one group
  // For "1::2", out holds 00 01 00 02 with gap_at 2 and tail 2. The result is 00 01, then twelve
  // zero bytes, then 00 02.
  int tail = filled - gap_at;
  std::array<std::uint8_t, 16> expanded{};
  for (int i = 0; i < gap_at; ++i) expanded[i] = out[i];
  for (int i = 0; i < tail; ++i) expanded[16 - tail + i] = out[gap_at + i];
  return expanded;
}

bool IsHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  if (static_cast<unsigned char>(c) >= 0x80) return true;  // internationalised names
  return std::string_view("-._~!$&'()*+,;=").find(c) != std::string_view::npos;
}

bool ValidPort(std::string_view port) {
  if (!AllDigits(port)) return false;
  // An empty port, from "host:" or from no colon at all, counts as valid. At most five digits keep
  // stoi in range, and "65536" then fails the comparison.
  if (port.empty()) return true;
  if (port.size() > 5) return false;
  return std::stoi(std::string(port)) <= 65535;
}

// Splits "host:port" or "[v6]:port"; nullopt when either part is malformed.
bool ParseHostPort(std::string_view hostport, ParsedURL& url) {
  if (hostport.starts_with("[")) {
    std::size_t close = hostport.find(']');
    if (close == std::string_view::npos) return false;
    // For "[::1]:8080", close is 4, literal is "::1" and rest is ":8080".
    std::string_view literal = hostport.substr(1, close - 1);
    std::string_view rest = hostport.substr(close + 1);
    std::string_view address = literal;
    // Only the address before the "%25" zone is checked. The zone must not be empty, and the
    // stored host keeps it.
    if (std::size_t zone = literal.find("%25"); zone != std::string_view::npos) {
      address = literal.substr(0, zone);
      if (zone + 3 == literal.size()) return false;
    }
    if (!ParseIPv6(address)) return false;
    if (!rest.empty()) {
      if (rest[0] != ':') return false;
      url.port = std::string(rest.substr(1));
    }
    url.host = std::string(literal);
    return ValidPort(url.port);
  }
  std::string_view host = hostport;
  // The last colon splits off the port, so "a:b:c" leaves host "a:b", which then fails on ':'.
  if (std::size_t colon = hostport.rfind(':'); colon != std::string_view::npos) {
    host = hostport.substr(0, colon);
    url.port = std::string(hostport.substr(colon + 1));
  }
  for (char c : host) {
    if (!IsHostChar(c)) return false;
  }
  // Bytes from 0x80 pass the character test, so the host must also be well-formed UTF-8.
  if (!core::IsValidUTF8(host)) return false;
  url.host = std::string(host);
  return ValidPort(url.port);
}

}  // namespace

std::optional<ParsedURL> ParseURL(std::string_view text) {
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7F) return std::nullopt;
  }
  ParsedURL url;
  std::string_view rest = text;
  if (std::size_t hash = rest.find('#'); hash != std::string_view::npos) {
    url.has_fragment = true;
    rest = rest.substr(0, hash);
  }
  // Scheme: a letter, then letters, digits, "+", "-" or "."; anything else before ":" means
  // the text has no scheme at all.
  for (std::size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      // A digit or mark first means there is no scheme, so "1a:b" is kept whole as a path.
      // Likewise, the '/' in "/a:b" stops the scan.
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return std::nullopt;
      for (char s : rest.substr(0, i)) url.scheme += static_cast<char>(IsAlpha(s) ? s | 0x20 : s);
      rest.remove_prefix(i + 1);
    }
    break;
  }
  if (std::size_t q = rest.find('?'); q != std::string_view::npos) {
    url.has_query = true;
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    // Either a bare path or an opaque form such as "mailto:x": no host.
    url.path = std::string(rest);
    return url;
  }
  rest.remove_prefix(2);
  std::size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  url.path = slash == std::string_view::npos ? "" : std::string(rest.substr(slash));
  // Everything up to the last '@' is userinfo and is dropped; only its presence is kept.
  if (std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    url.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  if (!ParseHostPort(authority, url)) return std::nullopt;
  return url;
}

bool IsLoopbackHost(std::string_view host) {
  if (host == "localhost") return true;
  if (auto v4 = ParseIPv4(host)) return (*v4)[0] == 127;
  auto v6 = ParseIPv6(host);
  if (!v6) return false;
  const auto& b = *v6;
  bool zero_prefix = true;
  for (int i = 0; i < 10; ++i) zero_prefix = zero_prefix && b[i] == 0;
  if (!zero_prefix) return false;
  // After ten zero bytes, ffff in bytes 10 and 11 marks an IPv4-mapped address, which is judged by
  // its first IPv4 byte.
  bool v4_mapped = b[10] == 0xFF && b[11] == 0xFF;
  if (v4_mapped) return b[12] == 127;
  for (int i = 10; i < 15; ++i) {
    if (b[i] != 0) return false;
  }
  return b[15] == 1;
}

}  // namespace velmdoc::config::internal
