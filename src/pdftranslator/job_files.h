// File-level rules shared by the store, the artifacts and the engine files.
#pragma once

#include <string>
#include <string_view>

#include "core/files.h"
#include "core/result.h"

namespace velmdoc::pdftranslator {

// The file must exist and be a regular file, examined without following links: a missing file
// is the file system's not-found error, anything irregular is kErrJobFileNotRegular.
core::Status CheckRegularFile(const std::string& path);

// Atomic replacement that refuses to replace a link or special file (kErrJobFileNotRegular).
core::Status WriteJobFile(const std::string& path, std::string_view data,
                          core::SyncFolder sync_folder = core::SyncFolder::kYes);

// Streams `source` (opened read-only) into `target` through a {target}.{uuid}.tmp file that is
// created exclusively (0600), synced and renamed over `target`; removed on any failure. The
// folder is not synced: the caller does that once for everything it writes there.
core::Status CopyFileAtomic(const std::string& source, const std::string& target);

// "%w: %s" with kErrJobFileNotRegular and the file's base name.
core::Error NotRegularError(std::string_view path);

}  // namespace velmdoc::pdftranslator
