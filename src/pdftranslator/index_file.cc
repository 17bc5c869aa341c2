#include "pdftranslator/index_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <charconv>
#include <cstdio>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/unique_fd.h"
#include "pdftranslator/job_files.h"

namespace velmdoc::pdftranslator {

namespace {

// Version 2 checks the body with CRC-32 instead of SHA-256: it catches the damage this file
// meets (a torn or truncated write, changed bytes) in a fraction of start-up's time.
constexpr std::string_view kMagic = "velmdoc-jobs-index 2";
// Far above any real index (a job is well under 2 KB); a larger file is not ours.
constexpr std::int64_t kMaxIndexBytes = std::int64_t{1} << 30;

core::Error Damaged(std::string_view why) {
  return core::Errorf("pdftranslator: job index is damaged: %s", why);
}

// Splits off the text up to `sep`; false when there is none.
bool Cut(std::string_view& rest, char sep, std::string_view& field) {
  std::size_t at = rest.find(sep);
  if (at == std::string_view::npos) return false;
  field = rest.substr(0, at);
  rest.remove_prefix(at + 1);
  return true;
}

template <typename T>
bool CutNumber(std::string_view& rest, T& out) {
  std::string_view field;
  if (!Cut(rest, '\t', field)) return false;
  auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), out);
  return ec == std::errc() && end == field.data() + field.size();
}

// One line: id, created seconds and nanoseconds, status, stamp (mtime ns, size, inode), JSON.
// The JSON form stays a view into the line.
bool ParseLine(std::string_view line, IndexedJob& out) {
  std::string_view id, status;
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;
  if (!Cut(line, '\t', id) || !CutNumber(line, seconds) || !CutNumber(line, nanos) ||
      !Cut(line, '\t', status) || !CutNumber(line, out.stamp.mtime_ns) ||
      !CutNumber(line, out.stamp.size) || !CutNumber(line, out.stamp.inode)) {
    return false;
  }
  auto parsed = ParseStatus(status);
  if (!parsed || id.empty() || line.size() < 2 || line.front() != '{' || line.back() != '}') {
    return false;
  }
  out.id_in_file = id;
  out.job.id = std::string(id);
  out.job.created = core::Time{seconds, nanos, 0};
  out.job.status = *parsed;
  out.job.encoded = line;
  return true;
}

// A field must not carry the separators of the format.
bool Plain(std::string_view text) { return text.find_first_of("\t\n") == std::string_view::npos; }

std::string Checksum(std::string_view body) {
  uLong crc = ::crc32_z(0, reinterpret_cast<const Bytef*>(body.data()), body.size());
  char hex[9];
  std::snprintf(hex, sizeof hex, "%08lx", crc & 0xffffffffUL);
  return hex;
}

core::Result<std::string> ReadWhole(int fd, const struct stat& st, const std::string& path) {
  std::string data;
  int err = 0;
  // Not zeroed first: the index runs to megabytes, and every byte is read over anyway.
  data.resize_and_overwrite(static_cast<std::size_t>(st.st_size), [&](char* buf, std::size_t n) {
    std::size_t used = 0;
    while (used < n) {
      ssize_t got = ::read(fd, buf + used, n - used);
      if (got < 0 && errno == EINTR) continue;
      if (got < 0) err = errno;
      if (got <= 0) break;
      used += static_cast<std::size_t>(got);
    }
    return used;
  });
  if (err != 0) return core::Fail(core::Error::FromErrno("read", path, err));
  return data;
}

}  // namespace

ListedJob ListJob(const Job& job) {
  auto bytes = std::make_shared<const std::string>(EncodeJob(job));
  return ListedJob{job.ID(), job.CreatedAt, job.Status, *bytes, bytes};
}

core::Result<IndexFile> ReadIndexFile(const std::string& path) {
  core::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return core::Fail(core::Error::FromErrno("open", path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::Error::FromErrno("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return core::Fail(NotRegularError(path));
  if (st.st_size > kMaxIndexBytes) return core::Fail(Damaged("too large"));
  auto data = std::make_shared<const std::string>(TRY(ReadWhole(fd.get(), st, path)));

  // Header: magic, entry count, checksum of everything after the header line.
  std::string_view rest = *data;
  std::string_view header, magic, count_text;
  if (!Cut(rest, '\n', header) || !header.starts_with(kMagic)) return core::Fail(Damaged("header"));
  header.remove_prefix(kMagic.size());
  std::size_t count = 0;
  if (header.empty() || header.front() != ' ') return core::Fail(Damaged("header"));
  header.remove_prefix(1);
  if (!Cut(header, ' ', count_text) ||
      std::from_chars(count_text.data(), count_text.data() + count_text.size(), count).ec !=
          std::errc()) {
    return core::Fail(Damaged("header"));
  }
  if (header != Checksum(rest)) return core::Fail(Damaged("checksum"));

  IndexFile out;
  out.written_ns = std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
  out.jobs.reserve(count);
  std::string_view line;
  while (Cut(rest, '\n', line)) {
    IndexedJob entry;
    if (!ParseLine(line, entry)) return core::Fail(Damaged("entry"));
    entry.job.bytes = data;
    out.jobs.push_back(std::move(entry));
  }
  if (!rest.empty() || out.jobs.size() != count) return core::Fail(Damaged("entry count"));
  return out;
}

core::Status WriteIndexFile(const std::string& path, const std::vector<IndexedJob>& jobs) {
  std::string body;
  std::size_t count = 0;
  for (const IndexedJob& entry : jobs) {
    const ListedJob& job = entry.job;
    // Such a job is simply read from disk at every start.
    if (!Plain(job.id) || !Plain(job.encoded)) continue;
    body += core::Sprintf("%s\t%d\t%d\t%s\t%d\t%d\t%d\t", job.id, job.created.unix_seconds,
                          job.created.nanos, StatusName(job.status), entry.stamp.mtime_ns,
                          entry.stamp.size, entry.stamp.inode);
    body += job.encoded;
    body += '\n';
    ++count;
  }
  std::string header = core::Sprintf("%s %d %s\n", std::string(kMagic), count, Checksum(body));
  // Renaming over whatever is there (a link too) replaces only that entry.
  return core::WriteFileAtomic(path, header + body, 0600);
}

}  // namespace velmdoc::pdftranslator
