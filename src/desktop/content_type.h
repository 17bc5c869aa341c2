// Content-Type of an embedded front-end file, by extension (octet-stream when unknown).
// Both backends serve the same files, so they share this one table.
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::desktop {

std::string ContentTypeFor(std::string_view path);

}  // namespace velmdoc::desktop
