/*
 * Unpacks a ZIP archive with libzip, entry by entry in archive order. UnpackZip opens the archive
 * and caps the entry count. For each entry, UnpackEntry reads its name, size and Unix mode,
 * refuses or skips links, special files and escaping names, and checks the byte cap. It then makes
 * a folder or streams the file out through WriteEntry. The set of written targets and the byte
 * total are carried across entries, and the stop context is checked between entries and between
 * reads.
 */
#include "core/zip.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::core {
namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string ZipErrorText(int code) {
  zip_error_t err;
  // A failed open leaves no archive to ask, so the code from zip_open is turned into text here.
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// What the archive says about one entry.
struct EntryInfo {
  std::string name;
  std::uint64_t size = 0;
  mode_t mode = 0;  // Unix type and permission bits, 0 when the archive has none
  bool dir = false;
};

Result<EntryInfo> ReadEntryInfo(zip_t* za, zip_uint64_t index, const std::string& prefix) {
  zip_stat_t st;
  zip_stat_init(&st);
  // An entry without a name or a known size is refused as corrupt.
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
  if (raw == nullptr || zip_stat_index(za, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return Fail(KindErrorf(kErrZipCorrupt, "%sarchive entry %d is unreadable: %s", prefix,
                           static_cast<unsigned long long>(index), zip_strerror(za)));
  }
  EntryInfo info{raw, st.size, 0, false};
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    // For a Unix origin, the top 16 bits hold st_mode, such as 0100644.
    info.mode = static_cast<mode_t>(attributes >> 16);
  }
  info.dir = (!info.name.empty() && info.name.back() == '/') || S_ISDIR(info.mode);
  return info;
}

// Links and special files; folders and plain files (with or without type bits) pass.
Status CheckType(const EntryInfo& e, const std::string& prefix) {
  if (S_ISLNK(e.mode)) {
    return Fail(KindErrorf(kErrZipUnsafeEntry, "%sarchive contains symlink: %s", prefix, e.name));
  }
  // Entries with no type bits, such as mode 0, pass as plain entries.
  if ((e.mode & S_IFMT) != 0 && !S_ISREG(e.mode) && !S_ISDIR(e.mode)) {
    return Fail(
        KindErrorf(kErrZipUnsafeEntry, "%sarchive contains unsafe file type: %s", prefix, e.name));
  }
  return Ok();
}

// The entry's place under `dest`, checked by name and against what already exists on disk.
Result<std::string> Destination(const EntryInfo& e, const std::string& dest,
                                const UnzipOptions& options) {
  const std::string& prefix = options.text_prefix;
  std::string name = e.name;
  // A lone '/' is kept; '/a/b' becomes 'a/b'.
  if (options.rooted_names_inside) {
    while (name.size() > 1 && name.front() == '/') name.erase(0, 1);
  }
  // 'docs/' is checked as 'docs'.
  if (e.dir) {
    while (name.size() > 1 && name.back() == '/') name.pop_back();
  }
  auto rel = PortableRelativePath(name);
  if (!rel) {
    return Fail(
        Errorf(&kErrZipUnsafeEntry, "%szip-slip entry %q: %w", {prefix, e.name, rel.error()}));
  }
  std::string target = JoinPath(dest, *rel);
  // The folder itself is refused too, not only names that leave it.
  if (target == dest || !IsLexicallyWithin(dest, target) || !StaysUnderRoot(dest, target)) {
    Error cause("path escapes destination");
    return Fail(Errorf(&kErrZipUnsafeEntry, "%szip-slip entry %q: %w", {prefix, e.name, cause}));
  }
  return target;
}

Status StillWanted(const UnzipOptions& options) {
  // An ended context that gives no cause reports kErrCanceled.
  if (options.stop == nullptr || !options.stop->IsDone()) return Ok();
  return Fail(Errorf("%sunpack stopped: %w", options.text_prefix,
                     options.stop->Cause().value_or(Error(kErrCanceled))));
}

// Writes exactly the declared size, then tries one byte more: an entry that yields more or
// less than it declares fails without writing past its declaration.
Status WriteEntry(zip_t* za, zip_uint64_t index, const EntryInfo& e, const std::string& target,
                  mode_t mode, const UnzipOptions& options) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(za, index, 0));
  if (!in) return Fail(KindErrorf(kErrZipCorrupt, "open %s: %s", e.name, zip_strerror(za)));
  // O_EXCL and O_NOFOLLOW keep the write out of any file or link already there; UnpackEntry
  // unlinks a repeated name first.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(Error::FromErrno("open", target, errno));
  // The partly written file stays on disk after an error.
  auto fail = [&](Error err) {
    ::close(fd);
    return Fail(std::move(err));
  };
  std::uint64_t got = 0;
  char buf[64 * 1024];
  for (;;) {
    if (auto wanted = StillWanted(options); !wanted) return fail(wanted.error());
    // Asks for at most one byte past the declared size: for size 10 the first read asks for 11,
    // and an 11th byte stops the loop before it is written.
    std::uint64_t want = std::min<std::uint64_t>(sizeof buf, e.size + 1 - got);
    zip_int64_t n = zip_fread(in.get(), buf, want);
    if (n == 0) break;
    if (n < 0) {
      return fail(KindErrorf(kErrZipCorrupt, "read %s: %s", e.name, zip_file_strerror(in.get())));
    }
    got += static_cast<std::uint64_t>(n);
    if (got > e.size) break;
    if (auto w = WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)), target); !w) {
      return fail(w.error());
    }
  }
  // Catches short entries and, through the extra byte, long ones.
  if (got != e.size) {
    return fail(KindErrorf(kErrZipCorrupt, "%sarchive entry %q size mismatch: got %d want %d",
                           options.text_prefix, e.name, static_cast<unsigned long long>(got),
                           static_cast<unsigned long long>(e.size)));
  }
  if (::close(fd) != 0) return Fail(Error::FromErrno("close", target, errno));
  return Ok();
}

mode_t FileMode(const EntryInfo& e, const UnzipOptions& options) {
  mode_t bits = e.mode & 0777;
  // With keep_modes, 0100755 gives 0755, and an entry with no permission bits gets 0644. The umask
  // still applies at open.
  return options.keep_modes && bits != 0 ? bits : 0644;
}

// One entry, written, skipped or refused by `options`.
Status UnpackEntry(zip_t* za, zip_uint64_t index, const std::string& dest,
                   const UnzipOptions& options, std::set<std::string>& seen, std::uint64_t& total) {
  const std::string& prefix = options.text_prefix;
  EntryInfo e = TRY(ReadEntryInfo(za, index, prefix));
  auto skip_or = [&](Error err) -> Status {
    if (options.refuse_unsafe) return Fail(std::move(err));
    return Ok();
  };
  if (auto type = CheckType(e, prefix); !type) return skip_or(type.error());
  // Written as a subtraction so it cannot wrap, since total never passes the cap: with 10 bytes
  // left, an 11-byte entry fails. It runs before the name checks, so even an entry that would be
  // skipped can fail here.
  if (!e.dir && e.size > options.max_total_bytes - total) {
    return Fail(KindErrorf(kErrZipTooLarge, "%sarchive exceeds extracted size limit", prefix));
  }
  auto target = Destination(e, dest, options);
  if (!target) return skip_or(target.error());
  // Folders are neither recorded in seen nor counted toward the total.
  if (e.dir) return MakeDirs(*target, 0755);
  // Duplicates are found by target, so under rooted_names_inside 'a/b' and '/a/b' collide. When
  // not refusing, the earlier file is removed so the O_EXCL open succeeds.
  if (!seen.insert(*target).second) {
    if (options.refuse_unsafe) {
      return Fail(
          KindErrorf(kErrZipUnsafeEntry, "%sarchive contains duplicate entry %q", prefix, e.name));
    }
    ::unlink(target->c_str());
  }
  TRY(MakeDirs(DirName(*target), 0755));
  TRY(WriteEntry(za, index, e, *target, FileMode(e, options), options));
  total += e.size;
  return Ok();
}

}  // namespace

Status UnpackZip(const std::string& archive, const std::string& dest, const UnzipOptions& options) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) {
    return Fail(KindErrorf(kErrZipCorrupt, "open %s: %s", archive, ZipErrorText(code)));
  }
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  if (count < 0) return Fail(KindErrorf(kErrZipCorrupt, "%s: no entry list", archive));
  // Checked before anything is written; a cap of 0 means no cap.
  if (options.max_entries > 0 && static_cast<std::uint64_t>(count) > options.max_entries) {
    return Fail(
        KindErrorf(kErrZipTooManyEntries, "%sarchive has too many files", options.text_prefix));
  }
  // Cleaned once so Destination compares every target to the same form of the folder.
  const std::string root = CleanPath(dest);
  std::set<std::string> seen;
  std::uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    // Also checked between entries, so a long run of folders still stops.
    TRY(StillWanted(options));
    TRY(UnpackEntry(za.get(), static_cast<zip_uint64_t>(i), root, options, seen, total));
  }
  return Ok();
}

}  // namespace velmdoc::core
