// The bridge's call envelope {method, args[]} as a page (or anything on loopback) sends it.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "bridge/registry.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static velmdoc::bridge::Registry* registry = [] {
    auto* r = new velmdoc::bridge::Registry();
    return r;
  }();
  auto outcome = registry->Call(std::string_view(reinterpret_cast<const char*>(data), size));
  (void)outcome.BodyText();
  return 0;
}
