// Resource versions of the agent runtime: three decimal groups, no leading zeros.
#pragma once

#include <array>
#include <string_view>

#include "core/result.h"

namespace velmdoc::agent {

core::Result<std::array<long long, 3>> ParseSimpleVersion(std::string_view text);
// False when either does not parse; equal versions are not greater.
bool ResourceVersionGreater(std::string_view a, std::string_view b);

}  // namespace velmdoc::agent
