// 32-bit FNV-1a: the numeric id of a bound method, computed over its qualified name.
#pragma once

#include <cstdint>
#include <string_view>

namespace velmdoc::bridge {

std::uint32_t Fnv1a32(std::string_view data);

}  // namespace velmdoc::bridge
