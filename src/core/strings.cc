/*
 * Provides UTF-8-aware and ASCII string helpers that mostly return views into their input. The
 * local decoder marks bad sequences with kInvalid and length 1. TrimSpace uses it forwards from
 * the front and, through LastRuneStart, backwards from the end. WithoutAbsolutePaths builds new
 * text in which each absolute path is replaced by its last component.
 */
#include "core/strings.h"

#include <cstdint>

namespace velmdoc::core {
namespace {

constexpr char32_t kInvalid = 0xFFFFFFFF;

// Decodes one rune at `s[i]`, storing its length in `len`; kInvalid for a bad sequence.
char32_t DecodeRune(std::string_view s, std::size_t i, std::size_t& len) {
  auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  // len stays 1 on every failure, so callers step over exactly one bad byte.
  len = 1;
  if (b0 < 0x80) return b0;
  std::size_t n = 0;
  char32_t cp = 0;
  char32_t min = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2, cp = b0 & 0x1F, min = 0x80;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3, cp = b0 & 0x0F, min = 0x800;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4, cp = b0 & 0x07, min = 0x10000;
  } else {
    return kInvalid;
  }
  if (i + n > s.size()) return kInvalid;
  for (std::size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return kInvalid;
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return kInvalid;
  len = n;
  return cp;
}

bool IsSpaceRune(char32_t r) {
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

// Start of the rune that ends at `end` (exclusive), or `end` when none decodes.
std::size_t LastRuneStart(std::string_view s, std::size_t end) {
  // Accepts only a rune whose length lands exactly on `end`: for "é" (C3 A9) with end 2, back 1
  // fails on A9 and back 2 decodes both bytes, giving 0.
  for (std::size_t back = 1; back <= 4 && back <= end; ++back) {
    std::size_t len = 0;
    if (DecodeRune(s, end - back, len) != kInvalid && len == back) return end - back;
  }
  return end;
}

}  // namespace

bool IsValidUTF8(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    std::size_t len = 0;
    if (DecodeRune(s, i, len) == kInvalid) return false;
    i += len;
  }
  return true;
}

std::string_view TrimSpace(std::string_view s) {
  std::size_t begin = 0;
  while (begin < s.size()) {
    std::size_t len = 0;
    char32_t r = DecodeRune(s, begin, len);
    // An invalid byte stops trimming, so bad bytes at either edge stay in the result.
    if (r == kInvalid || !IsSpaceRune(r)) break;
    begin += len;
  }
  std::size_t end = s.size();
  while (end > begin) {
    std::size_t start = LastRuneStart(s, end);
    if (start == end) break;
    std::size_t len = 0;
    if (!IsSpaceRune(DecodeRune(s, start, len))) break;
    end = start;
  }
  return s.substr(begin, end - begin);
}

std::string_view TrimRightChar(std::string_view s, char c) {
  while (!s.empty() && s.back() == c) s.remove_suffix(1);
  return s;
}

std::string_view TrimASCIISpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t begin = s.find_first_not_of(kSpace);
  // Empty or all-space input yields an empty view.
  if (begin == std::string_view::npos) return {};
  return s.substr(begin, s.find_last_not_of(kSpace) - begin + 1);
}

std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    // Only A–Z change; bytes at or above 0x80 pass through, so UTF-8 text stays valid.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::string WithoutAbsolutePaths(std::string_view text) {
  constexpr std::string_view kBefore = " \t\"'(=:,[";
  constexpr std::string_view kEnd = " \t\n\"'),;]";
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    // A slash opens a path only at the start or after a delimiter such as a space, quote, "(" or
    // "=", so "a/b" is left alone.
    bool starts_path =
        text[i] == '/' && (i == 0 || kBefore.find(text[i - 1]) != std::string_view::npos);
    if (!starts_path) {
      out += text[i++];
      continue;
    }
    std::size_t end = text.find_first_of(kEnd, i);
    if (end == std::string_view::npos) end = text.size();
    std::string_view path = text.substr(i, end - i);
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // Keeps the last component: "open /home/x/f.txt: denied" gives "open f.txt: denied", since ':'
    // does not end a path and rides along, and a bare "/" vanishes.
    out += path.substr(path.rfind('/') + 1);
    i = end;
  }
  return out;
}

}  // namespace velmdoc::core
