#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <limits>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "net/curl_transport.h"
#include "resources/transfer.h"

namespace velmdoc::resources {
namespace {

// Ends the transfer once one byte more than the manifest's size has arrived.
inline constexpr core::ErrorKind kErrOverSize{"resources: download longer than its size"};

}  // namespace

core::Result<std::string> DownloadArchive(const core::Context& ctx, const Resource& r,
                                          const std::string& dest, std::int64_t max_bytes,
                                          const std::function<void(std::int64_t)>& written) {
  if (r.Size <= 0) return core::Fail(core::Errorf("resource %s size is invalid", r.Slot));
  if (r.Size > max_bytes)
    return core::Fail(core::Errorf("resource %s exceeds archive limit", r.Slot));
  if (r.Size == std::numeric_limits<std::int64_t>::max()) {
    return core::Fail(core::Errorf("resource %s size cannot be bounded safely", r.Slot));
  }
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", dest, errno));
  core::Sha256Stream hash;
  std::int64_t got = 0;
  const std::int64_t cap = r.Size + 1;
  int status = 0;
  net::Request req;
  req.url = r.DownloadURL;
  req.timeout = std::chrono::seconds(300);
  req.proxy = net::Proxy::FromEnvironment();
  req.on_status = [&status](int s) { status = s; };
  req.on_body = [&](std::string_view chunk) -> core::Status {
    if (status < 200 || status > 299) return core::Ok();  // the answer is refused below
    bool over = static_cast<std::int64_t>(chunk.size()) > cap - got;
    if (over) chunk = chunk.substr(0, static_cast<std::size_t>(cap - got));
    TRY(core::WriteAll(fd, chunk, dest));
    hash.Update(chunk);
    got += static_cast<std::int64_t>(chunk.size());
    if (written && !chunk.empty()) written(std::min(got, r.Size));
    if (over || got == cap) return core::Fail(kErrOverSize);
    return core::Ok();
  };
  auto resp = net::Client(net::DefaultCurlTransport()).Do(ctx, std::move(req));
  int closed = ::close(fd);
  if (!resp && !resp.error().Is(kErrOverSize)) {
    return core::Fail(core::Errorf("download resource %s: %w", r.Slot, resp.error()));
  }
  if (resp && (resp->status < 200 || resp->status > 299)) {
    return core::Fail(core::Errorf("download resource %s: HTTP %d", r.Slot, resp->status));
  }
  if (closed != 0) return core::Fail(core::Error::FromErrno("close", dest, errno));
  if (got != r.Size) {
    return core::Fail(core::Errorf("resource %s size mismatch: got %d want %d", r.Slot,
                                   static_cast<long long>(got), static_cast<long long>(r.Size)));
  }
  return hash.HexDigest();
}

}  // namespace velmdoc::resources
