// Copies of translation results in the user's Downloads folder.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "core/result.h"

namespace velmdoc::app {

// Splits a file name at the last "." after the last "/": {"paper.v2", ".pdf"}; {"notes", ""}.
std::pair<std::string, std::string> SplitExtension(std::string_view name);

// The copy's file name: source name (or "<job id>.pdf") with "-双语", "-翻译" or "-<kind>"
// before the extension.
std::string DownloadFileName(std::string_view job_id, std::string_view source_path,
                             std::string_view kind);

// `path` when nothing exists there, else the first free "stem-2.ext", "stem-3.ext", ...
core::Result<std::string> UniqueDownloadPath(const std::string& path);

// Copies `source` to ~/Downloads/<name> (made unique) and flushes it; returns the copy's path.
// The Downloads folder is not created.
core::Result<std::string> CopyToDownloads(const std::string& source, std::string_view name);

}  // namespace velmdoc::app
