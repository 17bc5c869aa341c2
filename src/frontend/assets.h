// The web front end compiled into the executable (generated at build time from its build output).
#pragma once

#include <optional>
#include <string_view>

namespace velmdoc::embedded::frontend {

// The bytes of a file by its path under the web root ("index.html", "splash.html",
// "assets/index-1a2b.js"), or nullopt. The path has no leading slash.
std::optional<std::string_view> Find(std::string_view path);

}  // namespace velmdoc::embedded::frontend
