/*
 * Unpacks a ZIP archive into a destination folder in two stages: core::UnpackZip writes every
 * entry into a fresh scratch folder beside the destination, and only after that succeeds does
 * MergeInto move the unpacked tree into place, merging folders and replacing files. The scratch
 * folder is removed on every return path, so a failed unpack leaves the destination untouched.
 * Size and corruption failures from the zip layer are re-tagged with this package's own error
 * kinds.
 */
#include "pdftranslator/assets_unzip.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/zip.h"

namespace velmdoc::pdftranslator {

namespace {

// lstat, not stat, so a link to a folder does not count as one and merging never descends through
// a link.
bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves everything under `from` into `to`, folder by folder; files replace files.
core::Status MergeInto(const std::string& from, const std::string& to) {
  TRY(core::MakeDirs(to, 0755));
  std::error_code ec;
  std::vector<std::string> names;
  // Names are gathered before anything is renamed, so moving entries out of `from` cannot disturb
  // the listing.
  for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (ec) return core::Fail(core::Errorf("pdftranslator: list %s: %s", from, ec.message()));
  for (const auto& name : names) {
    std::string src = core::JoinPath(from, name);
    std::string dst = core::JoinPath(to, name);
    // Only two real folders are merged recursively; otherwise the source replaces whatever sits at
    // dst, e.g. a file where a folder was.
    if (IsRealDir(src) && IsRealDir(dst)) {
      TRY(MergeInto(src, dst));
      continue;
    }
    // rename(2) cannot put a file over a folder or a folder over a non-empty one, so any existing
    // dst is removed first.
    struct stat st {};
    if (::lstat(dst.c_str(), &st) == 0) std::filesystem::remove_all(dst, ec);  // links not followed
    if (::rename(src.c_str(), dst.c_str()) != 0) {
      return core::Fail(core::Error::FromErrno("rename", dst, errno));
    }
  }
  return core::Ok();
}

}  // namespace

core::Status UnzipTo(const std::string& archive, const std::string& dest,
                     std::uint64_t max_total_bytes) {
  const std::string root = core::CleanPath(dest);
  TRY(core::MakeDirs(core::DirName(root), 0755));
  // mkdtemp fills in the XXXXXX in place; the scratch folder shares root's parent, so the later
  // renames move entries instead of copying them.
  std::string scratch = root + ".unpack-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    return core::Fail(core::Error::FromErrno("mkdtemp", scratch, errno));
  }
  // The reference is valid because scratch is declared first and outlives the remover.
  struct ScratchRemover {
    const std::string& path;
    ~ScratchRemover() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remover{scratch};
  core::UnzipOptions options;
  options.max_total_bytes = max_total_bytes;
  options.refuse_unsafe = false;
  options.keep_modes = false;
  options.rooted_names_inside = true;
  options.text_prefix = "pdftranslator: ";
  if (auto unpacked = core::UnpackZip(archive, scratch, options); !unpacked) {
    const core::Error& err = unpacked.error();
    if (err.Is(core::kErrZipTooLarge))
      return core::Fail(core::KindErrorf(kErrArchiveTooLarge, "%w", err));
    if (err.Is(core::kErrZipCorrupt))
      return core::Fail(core::KindErrorf(kErrArchiveCorrupt, "%w", err));
    return core::Fail(err);
  }
  return MergeInto(scratch, root);
}

}  // namespace velmdoc::pdftranslator
