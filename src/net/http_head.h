// The head of an HTTP request (request line and headers) is checked on its own, before a worker
// or a handler sees the request: its size, its number of headers, and the body it announces.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace velmdoc::net {

struct HeadLimits {
  std::size_t max_bytes = 32 << 10;  // request line, headers and the blank line
  std::size_t max_headers = 100;
};

enum class HeadState {
  kIncomplete,  // the blank line has not arrived yet
  kComplete,
  kTooLarge,   // over a limit: answer 431
  kMalformed,  // answer 400
};

struct HeadScan {
  HeadState state = HeadState::kIncomplete;
  std::size_t head_bytes = 0;  // through the blank line, when complete
  std::optional<std::uint64_t> content_length;
  bool chunked = false;  // Transfer-Encoding: chunked
};

// Scans what has arrived of a connection so far. Bytes after the head (the body) are ignored.
HeadScan ScanHead(std::string_view received, const HeadLimits& limits);

}  // namespace velmdoc::net
