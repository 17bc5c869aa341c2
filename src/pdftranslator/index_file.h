// The jobs root's index file: every listed job's order key, status and JSON form, with the
// identity of the job.json it was read from. It only saves reading: an entry is used only
// while its job.json is the same file it was taken from, so a missing, damaged or stale index
// costs a re-read, never a job.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "core/time.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

// Begins with "." so listings pass over it.
inline constexpr char kIndexFileName[] = ".jobs-index";

// A listed job as the index keeps it; the record itself is decoded only when someone needs it.
struct ListedJob {
  std::string id;
  core::Time created;
  Status status = Status::kQueued;
  // EncodeJob of the record, a view into `bytes`. Jobs taken from one index file share its
  // bytes, so start-up copies no job's JSON form.
  std::string_view encoded;
  std::shared_ptr<const std::string> bytes;
};

// The listing form of `job`, with bytes of its own.
ListedJob ListJob(const Job& job);

// Which file a job.json is: a replacement (atomic writes rename a new file in) changes it.
struct FileStamp {
  std::int64_t mtime_ns = 0;
  std::int64_t size = 0;
  std::uint64_t inode = 0;
  friend bool operator==(const FileStamp&, const FileStamp&) = default;
};

struct IndexedJob {
  ListedJob job;
  FileStamp stamp;              // of the job.json whose content `job.encoded` is
  std::string_view id_in_file;  // job.id as a view into job.bytes, once read from a file
};

struct IndexFile {
  std::vector<IndexedJob> jobs;
  // When the index was written. A job.json changed in the same clock tick may not show in its
  // stamp, so entries stamped at or after this are not trusted.
  std::int64_t written_ns = 0;
};

// Decodes the file at `path`; any damage (truncation, a changed byte) is an error.
[[nodiscard]] core::Result<IndexFile> ReadIndexFile(const std::string& path);
// Replaces the file at `path` atomically.
[[nodiscard]] core::Status WriteIndexFile(const std::string& path,
                                          const std::vector<IndexedJob>& jobs);

}  // namespace velmdoc::pdftranslator
