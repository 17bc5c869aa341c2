// Times in job records and server answers: whatever parses must format and parse back.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/time.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto t = velmdoc::core::ParseRFC3339(text);
  if (!t) return 0;
  auto again = velmdoc::core::ParseRFC3339(velmdoc::core::FormatRFC3339Nano(*t));
  if (!again) __builtin_trap();
  return 0;
}
