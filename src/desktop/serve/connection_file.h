// "ui-connection.json" in the data directory: how a browser or a test finds a serve-mode
// instance. {"port": int, "token": text, "pid": int, "url": text}, owner-only, written atomically.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::desktop::serve {

inline constexpr const char* kConnectionFileName = "ui-connection.json";

core::Status WriteConnectionFile(const std::string& data_dir, int port, const std::string& token,
                                 const std::string& url);
// Removes the file unless it records another process (a newer instance owns it then).
core::Status RemoveConnectionFile(const std::string& data_dir);

}  // namespace velmdoc::desktop::serve
