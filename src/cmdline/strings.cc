/*
 * Trims Unicode white space from both ends of a string view by decoding one UTF-8 sequence at a
 * time at each end; a malformed or non-space sequence stops trimming on that side.
 */
#include "cmdline/strings.h"

#include <cstdint>
#include <optional>

namespace velmdoc::cmdline {
namespace {

bool IsSpaceRune(std::uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Decodes one well-formed UTF-8 sequence of `len` bytes at `p`; nullopt when malformed.
std::optional<std::uint32_t> Decode(const unsigned char* p, std::size_t len) {
  if (len == 1) return p[0] < 0x80 ? std::optional<std::uint32_t>(p[0]) : std::nullopt;
  static constexpr unsigned char kLeadMask[] = {0, 0, 0x1F, 0x0F, 0x07};
  // The mask keeps the payload bits of the lead byte: for C2 A0, 0x02 shifted by six and joined
  // with 0x20 gives 0xA0.
  std::uint32_t r = p[0] & kLeadMask[len];
  for (std::size_t i = 1; i < len; ++i) {
    if ((p[i] & 0xC0) != 0x80) return std::nullopt;
    r = (r << 6) | (p[i] & 0x3F);
  }
  return r;
}

std::size_t SeqLen(unsigned char lead) {
  if (lead < 0x80) return 1;
  if ((lead & 0xE0) == 0xC0) return 2;
  if ((lead & 0xF0) == 0xE0) return 3;
  if ((lead & 0xF8) == 0xF0) return 4;
  return 0;
}

// Byte length of a leading space rune, or 0.
std::size_t LeadingSpace(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  std::size_t len = SeqLen(p[0]);
  if (len == 0 || len > s.size()) return 0;
  auto r = Decode(p, len);
  return r && IsSpaceRune(*r) ? len : 0;
}

// Byte length of a trailing space rune, or 0.
std::size_t TrailingSpace(std::string_view s) {
  auto* p = reinterpret_cast<const unsigned char*>(s.data());
  // The loop steps back over at most three continuation bytes to find the lead. For E3 80 80 it
  // stops at E3, whose length 3 matches the three tail bytes, and the sequence decodes to 0x3000.
  std::size_t start = s.size() - 1;
  while (start > 0 && s.size() - start < 4 && (p[start] & 0xC0) == 0x80) --start;
  std::size_t len = s.size() - start;
  // A stray continuation byte or a truncated sequence gives a length mismatch and ends trimming.
  if (SeqLen(p[start]) != len) return 0;
  auto r = Decode(p + start, len);
  return r && IsSpaceRune(*r) ? len : 0;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  while (!s.empty()) {
    std::size_t n = LeadingSpace(s);
    if (n == 0) break;
    s.remove_prefix(n);
  }
  while (!s.empty()) {
    std::size_t n = TrailingSpace(s);
    if (n == 0) break;
    s.remove_suffix(n);
  }
  return s;
}

}  // namespace velmdoc::cmdline
