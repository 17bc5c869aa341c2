// config.toml as a user or another program may have edited it: what decodes is written back
// as a file that decodes to the same settings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/config_toml.h"
#include "round_trip.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  namespace config = velmdoc::config;
  velmdoc::fuzz::CheckRoundTrip(
      std::string_view(reinterpret_cast<const char*>(data), size),
      [](std::string_view text) { return config::DecodeTOML(text); },
      [](const config::Config& cfg) { return config::MarshalTOML(cfg); });
  return 0;
}
