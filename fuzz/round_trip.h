// The oracle of the file-format targets: whatever decodes must encode to text that decodes to
// the same value (compared through its encoding).
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::fuzz {

template <typename Decode, typename Encode>
void CheckRoundTrip(std::string_view text, Decode decode, Encode encode) {
  auto value = decode(text);
  if (!value) return;
  std::string encoded = encode(*value);
  auto again = decode(encoded);
  if (!again || encode(*again) != encoded) __builtin_trap();
}

}  // namespace velmdoc::fuzz
