// File-level rules shared by the store, the artifacts and the engine files.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::pdftranslator {

// The file must exist and be a regular file, examined without following links: a missing file
// is the file system's not-found error, anything irregular is kErrJobFileNotRegular.
core::Status CheckRegularFile(const std::string& path);

// Atomic replacement that refuses to replace a link or special file (kErrJobFileNotRegular).
core::Status WriteJobFile(const std::string& path, std::string_view data);

// Streams `source` (opened read-only) into `target` through a {target}.{uuid}.tmp file that is
// created exclusively (0600), synced and renamed over `target`; removed on any failure.
core::Status CopyFileAtomic(const std::string& source, const std::string& target);

// "%w: %s" with kErrJobFileNotRegular and the file's base name.
core::Error NotRegularError(std::string_view path);

}  // namespace velmdoc::pdftranslator
