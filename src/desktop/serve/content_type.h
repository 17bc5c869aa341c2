// Content-Type of an embedded front-end file, by extension.
#pragma once

#include <string>
#include <string_view>

namespace velmdoc::desktop::serve {

std::string ContentTypeFor(std::string_view path);

}  // namespace velmdoc::desktop::serve
