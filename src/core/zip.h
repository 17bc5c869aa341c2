// Unpacking a ZIP archive into a folder without letting any entry leave it, with caps on the
// entry count and on the bytes written (checked as entries are written, not trusted from the
// archive).
#pragma once

#include <cstdint>
#include <string>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::core {

inline constexpr ErrorKind kErrZipCorrupt{"archive corrupt"};
inline constexpr ErrorKind kErrZipTooManyEntries{"archive has too many files"};
inline constexpr ErrorKind kErrZipTooLarge{"archive exceeds extracted size limit"};
// A link, a special file, a name that leaves the folder or a name given twice.
inline constexpr ErrorKind kErrZipUnsafeEntry{"archive entry is unsafe"};

struct UnzipOptions {
  std::uint64_t max_entries = 0;  // 0: no cap
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;
  // Unsafe entries fail the unpack; otherwise they are skipped (a repeated name replaces the
  // earlier file).
  bool refuse_unsafe = true;
  // A name that starts with "/" is taken relative to the folder (as a path join would);
  // otherwise it is unsafe.
  bool rooted_names_inside = false;
  // Files keep their archived permission bits (0644 when there are none); otherwise 0644.
  bool keep_modes = true;
  // Put before every error text: "resource " gives "resource archive has too many files".
  std::string text_prefix;
  // When set, an ended context stops the unpack (checked every 64 KiB written), so a shutdown
  // does not wait for a large archive.
  const Context* stop = nullptr;
};

// Unpacks `archive` into the existing folder `dest`. On failure `dest` may hold part of the
// archive: unpack into a scratch folder.
Status UnpackZip(const std::string& archive, const std::string& dest, const UnzipOptions& options);

}  // namespace velmdoc::core
