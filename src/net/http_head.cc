/*
 * Checks the bytes received so far on a connection for a complete HTTP head, and decides from the
 * head alone whether to wait, refuse or go on. ScanHead cuts the head at the first blank line and
 * counts its lines against the limits. Only once the head is complete does it let ReadFraming
 * parse Content-Length and Transfer-Encoding, so the caller knows the body's framing before
 * reading any of it.
 */
#include "net/http_head.h"

#include <algorithm>
#include <charconv>
#include <string>

#include "net/headers.h"

namespace velmdoc::net {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
    s.remove_suffix(1);
  return s;
}

std::optional<std::uint64_t> ParseLength(std::string_view v) {
  // At most 19 digits, which always fit in uint64. A sign, an inner space or trailing text stops
  // from_chars early and fails the end check.
  if (v.empty() || v.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || end != v.data() + v.size()) return std::nullopt;
  return n;
}

// Reads the header lines of a complete head. False when a line or a framing header is bad.
bool ReadFraming(std::string_view headers, HeadScan& scan) {
  bool has_length = false;
  bool has_encoding = false;
  while (!headers.empty()) {
    std::size_t eol = headers.find('\n');
    std::string_view line = headers.substr(0, eol);
    headers.remove_prefix(eol == std::string_view::npos ? headers.size() : eol + 1);
    line = Trim(line);
    if (line.empty()) continue;
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    std::string_view name = line.substr(0, colon);
    std::string_view value = Trim(line.substr(colon + 1));
    if (EqualFold(name, "Content-Length")) {
      auto n = ParseLength(value);
      // A repeated Content-Length is accepted only when it parses to the same number, so "5" and
      // "05" agree, but "5" and "6" make the head malformed.
      if (!n || (has_length && scan.content_length != n)) return false;
      scan.content_length = n;
      has_length = true;
    } else if (EqualFold(name, "Transfer-Encoding")) {
      // Only plain chunked framing is understood; anything else could be read two ways.
      if (has_encoding || !EqualFold(value, "chunked")) return false;
      scan.chunked = true;
      has_encoding = true;
    }
  }
  // A head that declares both a length and chunked framing is refused.
  return !(has_length && has_encoding);
}

}  // namespace

HeadScan ScanHead(std::string_view received, const HeadLimits& limits) {
  HeadScan scan;
  std::size_t end = received.find("\r\n\r\n");
  // While the blank line is missing, the view is capped at max_bytes + 1, so its size exceeds
  // max_bytes exactly when too much arrived without a complete head.
  std::string_view head =
      received.substr(0, end == std::string_view::npos ? limits.max_bytes + 1 : end + 4);
  // Lines after the request line are headers; count them even before the head is complete.
  auto lines = static_cast<std::size_t>(std::count(head.begin(), head.end(), '\n'));
  // A complete head has one newline ending the request line and one for the blank line. "GET /
  // HTTP/1.1\r\nA: b\r\n\r\n" has 3 newlines, which gives 1 header. An incomplete "GET /\r\nA:
  // b\r\n" has 2 newlines, and the rule below also gives 1.
  std::size_t headers = lines > 2 ? lines - 2 : 0;
  if (end == std::string_view::npos) headers = lines > 0 ? lines - 1 : 0;
  if (head.size() > limits.max_bytes || headers > limits.max_headers) {
    scan.state = HeadState::kTooLarge;
    return scan;
  }
  if (end == std::string_view::npos) return scan;
  std::size_t first_eol = head.find('\n');
  // A complete head contains "\r\n", so first_eol is found, and the request line is skipped.
  if (!ReadFraming(head.substr(first_eol + 1), scan)) {
    scan.state = HeadState::kMalformed;
    return scan;
  }
  scan.state = HeadState::kComplete;
  // This includes the blank line, so the body starts at this offset.
  scan.head_bytes = end + 4;
  return scan;
}

}  // namespace velmdoc::net
