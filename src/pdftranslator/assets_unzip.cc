#include "pdftranslator/assets_unzip.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <filesystem>
#include <memory>
#include <vector>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::pdftranslator {

namespace {

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

std::string ZipErrorText(int code) {
  zip_error_t err;
  zip_error_init_with_code(&err, code);
  std::string text = zip_error_strerror(&err);
  zip_error_fini(&err);
  return text;
}

// A link or special file recorded with Unix permission bits.
bool IsLinkOrSpecial(zip_t* archive, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(archive, index, 0, &opsys, &attributes) != 0) return false;
  if (opsys != ZIP_OPSYS_UNIX) return false;
  mode_t mode = static_cast<mode_t>(attributes >> 16);
  return (mode & S_IFMT) != 0 && !S_ISREG(mode) && !S_ISDIR(mode);
}

// Copies one entry into a new regular file. Counts against both the entry's declared size
// (libzip trusts it for stored entries only) and the archive's total.
core::Status ExtractEntry(zip_t* archive, zip_uint64_t index, const std::string& name,
                          const std::string& target, std::uint64_t& total, std::uint64_t max) {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat_index(archive, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    return core::Fail(
        core::KindErrorf(kErrArchiveCorrupt, "pdftranslator: entry %q has no size", name));
  }
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, index, 0));
  if (!in) return core::Fail(core::Errorf("open %s: %s", name, zip_strerror(archive)));
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", target, errno));
  auto fail = [&](core::Error err) {
    ::close(fd);
    return core::Fail(std::move(err));
  };
  std::uint64_t written = 0;
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) return fail(core::Errorf("read %s: %s", name, zip_file_strerror(in.get())));
    written += static_cast<std::uint64_t>(n);
    total += static_cast<std::uint64_t>(n);
    if (written > st.size) {
      return fail(core::KindErrorf(kErrArchiveCorrupt,
                                   "pdftranslator: entry %q is larger than it declares", name));
    }
    if (total > max) {
      return fail(core::KindErrorf(kErrArchiveTooLarge,
                                   "pdftranslator: archive unpacks to more than %d bytes",
                                   static_cast<unsigned long long>(max)));
    }
    if (auto w = core::WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)), target);
        !w) {
      return fail(w.error());
    }
  }
  if (::close(fd) != 0) return core::Fail(core::Error::FromErrno("close", target, errno));
  return core::Ok();
}

core::Status UnpackAll(zip_t* za, const std::string& root, std::uint64_t max_total_bytes) {
  std::uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_GUESS);
    if (raw == nullptr) continue;
    std::string name = raw;
    std::string clean = core::CleanPath(name);
    if (clean == "." || clean == "/" || clean.rfind("..", 0) == 0) continue;
    std::string target = core::JoinPath(root, clean);
    if (target == root || !core::IsLexicallyWithin(root, target)) continue;
    // A link or special file on the way would carry the write elsewhere.
    if (!core::StaysUnderRoot(root, target)) continue;
    if (!name.empty() && name.back() == '/') {
      TRY(core::MakeDirs(target, 0755));
      continue;
    }
    if (IsLinkOrSpecial(za, index)) continue;
    TRY(core::MakeDirs(core::DirName(target), 0755));
    // A second entry of the same name replaces the first.
    ::unlink(target.c_str());
    TRY(ExtractEntry(za, index, name, target, total, max_total_bytes));
  }
  return core::Ok();
}

bool IsRealDir(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Moves everything under `from` into `to`, folder by folder; files replace files.
core::Status MergeInto(const std::string& from, const std::string& to) {
  TRY(core::MakeDirs(to, 0755));
  std::error_code ec;
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(from, ec)) {
    names.push_back(entry.path().filename().string());
  }
  if (ec) return core::Fail(core::Errorf("pdftranslator: list %s: %s", from, ec.message()));
  for (const auto& name : names) {
    std::string src = core::JoinPath(from, name);
    std::string dst = core::JoinPath(to, name);
    if (IsRealDir(src) && IsRealDir(dst)) {
      TRY(MergeInto(src, dst));
      continue;
    }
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
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) return core::Fail(core::Errorf("open %s: %s", archive, ZipErrorText(code)));
  const std::string root = core::CleanPath(dest);
  TRY(core::MakeDirs(core::DirName(root), 0755));
  std::string scratch = root + ".unpack-XXXXXX";
  if (::mkdtemp(scratch.data()) == nullptr) {
    return core::Fail(core::Error::FromErrno("mkdtemp", scratch, errno));
  }
  struct ScratchRemover {
    const std::string& path;
    ~ScratchRemover() {
      std::error_code ec;
      std::filesystem::remove_all(path, ec);
    }
  } remover{scratch};
  TRY(UnpackAll(za.get(), scratch, max_total_bytes));
  return MergeInto(scratch, root);
}

}  // namespace velmdoc::pdftranslator
