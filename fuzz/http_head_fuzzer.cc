// The head scanner sees every byte a client sends before anything else does.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "net/http_head.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  velmdoc::net::HeadLimits limits{4096, 16};
  auto scan = velmdoc::net::ScanHead(bytes, limits);
  if (scan.state == velmdoc::net::HeadState::kComplete) {
    if (scan.head_bytes > bytes.size() || scan.head_bytes > limits.max_bytes) __builtin_trap();
    if (scan.chunked && scan.content_length) __builtin_trap();
  }
  return 0;
}
