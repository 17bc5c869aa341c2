/*
 * Serves one result file over HTTP from an open descriptor. OpenResult opens it without following
 * links, and the handler stats it. Conditional headers are checked against its modification time,
 * and ParseRange picks at most one byte range. The chosen bytes are streamed with pread in 64 KiB
 * chunks. The FileHandle is shared into the streaming callback, so the descriptor stays open until
 * that callback is destroyed.
 */
#include "pdftranslator/httpserver/result_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::pdftranslator::httpserver {
namespace {

// 64 << 10 = 65536 bytes per read.
constexpr std::size_t kReadChunk = 64 << 10;

struct ByteRange {
  std::int64_t start = 0;
  std::int64_t length = 0;
};

std::string HTTPDate(time_t t) {
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof(buf), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

std::optional<time_t> ParseHTTPDate(const std::string& text) {
  std::tm tm{};
  const char* end = ::strptime(text.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
  // An empty, malformed or trailing-text header gives nullopt, which callers treat as absent.
  if (!end || *end != '\0') return std::nullopt;
  // timegm reads the fields as UTC, matching the GMT suffix.
  return ::timegm(&tm);
}

std::optional<std::int64_t> ParseInt(std::string_view s) {
  std::int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // Partial parses, overflow and negative numbers all give nullopt; from_chars also refuses a
  // leading '+' or space.
  if (ec != std::errc() || ptr != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

enum class RangeOutcome { kWhole, kPartial, kUnsatisfiable };

// One "bytes=a-b" / "bytes=a-" / "bytes=-n" range; anything else is served whole.
RangeOutcome ParseRange(std::string_view header, std::int64_t size, ByteRange* out) {
  constexpr std::string_view kUnit = "bytes=";
  if (!header.starts_with(kUnit)) return RangeOutcome::kWhole;
  std::string_view spec = header.substr(kUnit.size());
  // Several ranges fall back to the whole file rather than a 416.
  if (spec.find(',') != std::string_view::npos) return RangeOutcome::kWhole;
  std::size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return RangeOutcome::kWhole;
  std::string_view first = spec.substr(0, dash);
  std::string_view last = spec.substr(dash + 1);
  if (first.empty()) {
    auto suffix = ParseInt(last);
    if (!suffix) return RangeOutcome::kWhole;
    // Example on a 1000-byte file: "bytes=-300" gives start 700, length 300, and "bytes=-5000" is
    // clamped to start 0, length 1000. A zero suffix or an empty file leaves nothing to send.
    if (*suffix == 0 || size == 0) return RangeOutcome::kUnsatisfiable;
    std::int64_t n = std::min(*suffix, size);
    *out = {size - n, n};
    return RangeOutcome::kPartial;
  }
  auto start = ParseInt(first);
  if (!start) return RangeOutcome::kWhole;
  // Example: "bytes=1000-" on a 1000-byte file is unsatisfiable.
  if (*start >= size) return RangeOutcome::kUnsatisfiable;
  std::int64_t end = size - 1;
  if (!last.empty()) {
    auto e = ParseInt(last);
    // An end below the start counts as malformed and serves the whole file.
    if (!e || *e < *start) return RangeOutcome::kWhole;
    // Example: "bytes=900-5000" on 1000 bytes gives start 900, length 100.
    end = std::min(*e, size - 1);
  }
  *out = {*start, end - *start + 1};
  return RangeOutcome::kPartial;
}

// Owns the descriptor for as long as the streamed answer needs it.
struct FileHandle {
  explicit FileHandle(int f) : fd(f) {}
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  // Copies are deleted, so each descriptor has one owner and is closed once.
  ~FileHandle() { ::close(fd); }
  const int fd;
};

// Opens the cleaned `path` by its own name: its folder (the job's) must not be a link, and the
// file is opened relative to that folder without following a link, so a stored path that
// detours through a link ("x/../translated.pdf") cannot lead out of the job.
int OpenResult(const std::string& path) {
  std::string clean = core::CleanPath(path);
  std::string dir = core::DirName(clean);
  // When the path has no '/', rfind gives npos and npos + 1 wraps to 0, so the whole string is the
  // name.
  std::string name = clean.substr(clean.rfind('/') + 1);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  ::close(dir_fd);
  return fd;
}

}  // namespace

void ServeResultFile(const net::ServerRequest& req, net::ServerResponse& res,
                     const std::string& path) {
  int fd = OpenResult(path);
  if (fd < 0) {
    res.SetJSON(404, {{"error", "result not available"}});
    return;
  }
  // The descriptor is wrapped at once, so the early return below still closes it.
  auto file = std::make_shared<FileHandle>(fd);
  struct stat st {};
  // Directories and other non-regular files get the same 404 as a missing file.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    res.SetJSON(404, {{"error", "result not available"}});
    return;
  }
  const std::int64_t size = st.st_size;
  const time_t mtime = st.st_mtime;
  std::string last_modified = HTTPDate(mtime);
  res.SetHeader("Last-Modified", last_modified);
  res.SetHeader("Accept-Ranges", "bytes");

  // A file changed after the given date gets 412 before any range handling.
  if (auto since = ParseHTTPDate(req.Header("If-Unmodified-Since")); since && mtime > *since) {
    res.SetStatus(412);
    res.SetBody("", "text/plain; charset=utf-8");
    return;
  }
  // Last-Modified has whole-second resolution like st_mtime, so a client echoing it back meets
  // mtime <= since and gets 304.
  if (auto since = ParseHTTPDate(req.Header("If-Modified-Since"));
      since && (req.method() == "GET" || req.method() == "HEAD") && mtime <= *since) {
    res.SetStatus(304);
    return;
  }

  ByteRange range{0, size};
  int status = 200;
  std::string range_header = req.Header("Range");
  std::string if_range = req.Header("If-Range");
  // If-Range is compared only with the exact Last-Modified text. Any other value makes the Range
  // header ignored and the whole file is sent with 200.
  if (!range_header.empty() && (if_range.empty() || if_range == last_modified)) {
    switch (ParseRange(range_header, size, &range)) {
      case RangeOutcome::kWhole:
        range = {0, size};
        break;
      case RangeOutcome::kPartial:
        status = 206;
        // Example: start 700, length 300 on 1000 bytes gives "bytes 700-999/1000".
        res.SetHeader("Content-Range", core::Sprintf("bytes %d-%d/%d", range.start,
                                                     range.start + range.length - 1, size));
        break;
      case RangeOutcome::kUnsatisfiable:
        res.SetHeader("Content-Range", core::Sprintf("bytes */%d", size));
        res.SetJSON(416, {{"error", "requested range not satisfiable"}});
        return;
    }
  }
  res.SetStatus(status);
  res.Stream("application/pdf", [file, range](net::StreamWriter& writer) {
    std::string buf(kReadChunk, '\0');
    std::int64_t offset = range.start;
    std::int64_t left = range.length;
    // The loop stops quietly when the request context is done or a write fails.
    while (left > 0 && !writer.context().IsDone()) {
      std::size_t want = static_cast<std::size_t>(std::min<std::int64_t>(left, kReadChunk));
      ssize_t n = ::pread(file->fd, buf.data(), want, offset);
      // A read interrupted by a signal is retried at the same offset.
      if (n < 0 && errno == EINTR) continue;
      // A short file must not look like a complete answer.
      if (n <= 0)
        throw std::runtime_error("httpserver: result file ended early: " + std::to_string(n));
      if (!writer.Write(std::string_view(buf.data(), static_cast<std::size_t>(n)))) return;
      offset += n;
      left -= n;
    }
  });
}

}  // namespace velmdoc::pdftranslator::httpserver
