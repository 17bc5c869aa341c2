// config.toml as a user or another program may have edited it. What decodes must be written
// back as a file that decodes to the same settings.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config/config_toml.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto cfg = velmdoc::config::DecodeTOML(text);
  if (!cfg) return 0;
  std::string written = velmdoc::config::MarshalTOML(*cfg);
  auto again = velmdoc::config::DecodeTOML(written);
  if (!again) __builtin_trap();
  if (velmdoc::config::MarshalTOML(*again) != written) __builtin_trap();
  return 0;
}
