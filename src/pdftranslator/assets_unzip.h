// Unpacking a ZIP archive into a folder without letting any entry leave it.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace velmdoc::pdftranslator {

inline constexpr core::ErrorKind kErrArchiveTooLarge{"pdftranslator: archive too large"};

// Generous for the engine's models and fonts, small enough to stop a decompression bomb.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{8} << 30;

// Entries whose cleaned name leaves `dest`, or that would pass through a link or special
// file, are skipped. Every entry that is not a folder is written as a regular file (0644),
// so no link is ever created. Open, create and copy failures are returned.
core::Status UnzipTo(const std::string& archive, const std::string& dest,
                     std::uint64_t max_total_bytes = kMaxUnpackedBytes);

}  // namespace velmdoc::pdftranslator
