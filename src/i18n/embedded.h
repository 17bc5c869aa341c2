// Catalogues and pages compiled into the executable (generated at build time).
#pragma once

#include <optional>
#include <string_view>

namespace velmdoc::embedded::locales {

// The bytes of a compiled file by its name ("en.json", "zh-CN.html"), or nullopt.
std::optional<std::string_view> Find(std::string_view path);

}  // namespace velmdoc::embedded::locales
