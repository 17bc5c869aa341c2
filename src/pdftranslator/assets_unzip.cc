#include "pdftranslator/assets_unzip.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <memory>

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

// Copies one entry into a new or truncated regular file; links at `target` are refused.
core::Status ExtractEntry(zip_t* archive, zip_uint64_t index, const std::string& name,
                          const std::string& target, std::uint64_t& total, std::uint64_t max) {
  std::unique_ptr<zip_file_t, ZipFileCloser> in(zip_fopen_index(archive, index, 0));
  if (!in) {
    return core::Fail(core::Errorf("open %s: %s", name, zip_strerror(archive)));
  }
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", target, errno));
  char buf[64 * 1024];
  for (;;) {
    zip_int64_t n = zip_fread(in.get(), buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return core::Fail(core::Errorf("read %s: %s", name, zip_file_strerror(in.get())));
    }
    total += static_cast<std::uint64_t>(n);
    if (total > max) {
      ::close(fd);
      return core::Fail(core::KindErrorf(kErrArchiveTooLarge,
                                         "pdftranslator: archive unpacks to more than %d bytes",
                                         static_cast<unsigned long long>(max)));
    }
    if (auto st = core::WriteAll(fd, std::string_view(buf, static_cast<std::size_t>(n)), target);
        !st) {
      ::close(fd);
      return st;
    }
  }
  if (::close(fd) != 0) return core::Fail(core::Error::FromErrno("close", target, errno));
  return core::Ok();
}

}  // namespace

core::Status UnzipTo(const std::string& archive, const std::string& dest,
                     std::uint64_t max_total_bytes) {
  int code = 0;
  std::unique_ptr<zip_t, ZipCloser> za(zip_open(archive.c_str(), ZIP_RDONLY, &code));
  if (!za) return core::Fail(core::Errorf("open %s: %s", archive, ZipErrorText(code)));
  TRY(core::MakeDirs(dest, 0755));
  const std::string root = core::CleanPath(dest);
  std::uint64_t total = 0;
  zip_int64_t count = zip_get_num_entries(za.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* raw = zip_get_name(za.get(), static_cast<zip_uint64_t>(i), ZIP_FL_ENC_GUESS);
    if (raw == nullptr) continue;
    std::string name = raw;
    std::string clean = core::CleanPath(name);
    if (clean.rfind("..", 0) == 0) continue;
    std::string target = core::JoinPath(root, clean);
    if (!core::IsLexicallyWithin(root, target)) continue;
    // A link or special file on the way (left by an earlier entry or already there) would
    // carry the write elsewhere.
    if (!core::StaysUnderRoot(root, target)) continue;
    if (!name.empty() && name.back() == '/') {
      core::IgnoreError(core::MakeDirs(target, 0755), "a file under it creates it again");
      continue;
    }
    TRY(core::MakeDirs(core::DirName(target), 0755));
    TRY(ExtractEntry(za.get(), static_cast<zip_uint64_t>(i), name, target, total, max_total_bytes));
  }
  return core::Ok();
}

}  // namespace velmdoc::pdftranslator
