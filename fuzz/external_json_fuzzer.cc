// JSON from other programs: the depth check must agree with what the parser accepts, and no
// input may recurse without bound.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "core/json_parse.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto value = velmdoc::core::ParseExternalJSON(text);
  if (!value.is_discarded()) {
    auto copy = value;  // copies recurse once per level
    (void)copy.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }
  (void)velmdoc::core::ParseExternalOrderedJSON(text);
  return 0;
}
