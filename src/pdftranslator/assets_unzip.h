// Unpacking a ZIP archive into a folder without letting any entry leave it.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace velmdoc::pdftranslator {

inline constexpr core::ErrorKind kErrArchiveTooLarge{"pdftranslator: archive too large"};
inline constexpr core::ErrorKind kErrArchiveCorrupt{"pdftranslator: archive corrupt"};

// Generous for the engine's models and fonts, small enough to stop a decompression bomb.
inline constexpr std::uint64_t kMaxUnpackedBytes = std::uint64_t{8} << 30;

// The archive is unpacked into a scratch folder next to `dest` and moved into `dest` only when
// every entry came out whole, so a failure leaves `dest` as it was. Entries whose cleaned name
// is the root itself or leaves it, links and special files are skipped; every other entry that
// is not a folder becomes a regular file (0644). An entry that yields more bytes than it
// declares, or an archive over `max_total_bytes`, fails the whole unpack.
core::Status UnzipTo(const std::string& archive, const std::string& dest,
                     std::uint64_t max_total_bytes = kMaxUnpackedBytes);

}  // namespace velmdoc::pdftranslator
