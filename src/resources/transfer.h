// The byte-moving steps of an install: the bounded, hashed download and the move of an
// unpacked folder into its generation.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "resources/resources.h"

namespace velmdoc::resources {

// Downloads `r.DownloadURL` into the new file `dest` (0600), at most r.Size + 1 bytes, hashing
// as it streams. `written` is told the bytes so far (at most r.Size). Returns the SHA-256 hex.
core::Result<std::string> DownloadArchive(const core::Context& ctx, const Resource& r,
                                          const std::string& dest, std::int64_t max_bytes,
                                          const std::function<void(std::int64_t)>& written);

// Renames `source` to `target`; across file systems copies it (files flushed to disk) and
// removes the source.
core::Status RenameResource(const core::Context& ctx, const std::string& source,
                            const std::string& target);

}  // namespace velmdoc::resources
