/*
 * Streams a response body into a newly created file while hashing and counting it, and stops early
 * at a size limit. DownloadToFile opens the destination exclusively, then installs two callbacks:
 * on_status records each status as it arrives, and on_body writes, hashes and reports bytes only
 * while that status is 2xx. A stall guard wraps the client's transport when one is asked for.
 * Reaching the limit aborts the transfer with a private error kind, which is then treated as
 * success.
 */
#include "net/download.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/unique_fd.h"
#include "net/stall_guard.h"

namespace velmdoc::net {
namespace {

// Ends the transfer once one byte past the limit has arrived; not an error for the caller.
inline constexpr core::ErrorKind kErrPastLimit{"net: download past its limit"};

bool Success(int status) { return status >= 200 && status <= 299; }

}  // namespace

core::Result<Downloaded> DownloadToFile(const core::Context& ctx, const Client& client,
                                        const DownloadSpec& spec) {
  core::UniqueFd fd(
      ::open(spec.dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return core::Fail(core::Error::FromErrno("open", spec.dest, errno));
  core::Sha256Stream hash;
  Downloaded out;
  // The cap is one byte past the limit, so an overlong body shows as limit + 1. With limit 100 the
  // cap is 101: if 95 bytes are written and a 10-byte chunk arrives, 10 >= 6, so the chunk is cut
  // to 6 bytes, written becomes 101 and the transfer ends.
  const std::int64_t cap = spec.limit > 0 ? spec.limit + 1 : 0;
  int status = 0;
  Request req;
  req.url = spec.url;
  req.on_status = [&status](int s) { status = s; };
  req.on_body = [&](std::string_view chunk) -> core::Status {
    // Bodies of redirects and refused answers are dropped, because status holds the status of the
    // response whose body this is.
    if (!Success(status)) return core::Ok();  // refused below
    const bool over = cap > 0 && static_cast<std::int64_t>(chunk.size()) >= cap - out.written;
    if (over) chunk = chunk.substr(0, static_cast<std::size_t>(cap - out.written));
    TRY(core::WriteAll(fd.get(), chunk, spec.dest));
    hash.Update(chunk);
    out.written += static_cast<std::int64_t>(chunk.size());
    if (spec.progress && !chunk.empty()) {
      spec.progress(spec.limit > 0 ? std::min(out.written, spec.limit) : out.written);
    }
    if (over) return core::Fail(kErrPastLimit);
    return core::Ok();
  };
  const Client guarded(spec.stall.count() > 0
                           ? std::make_shared<StallGuardTransport>(client.transport(), spec.stall)
                           : client.transport());
  auto resp = guarded.Do(ctx, std::move(req));
  // An abort at the cap still went through on_body, so the file and hash are complete up to limit
  // + 1 bytes.
  if (!resp && !resp.error().Is(kErrPastLimit)) return core::Fail(resp.error());
  if (resp && !Success(resp->status)) {
    return core::Fail(core::Error(kErrDownloadStatus, core::Sprintf("HTTP %d", resp->status)));
  }
  TRY(fd.Close());
  out.sha256 = hash.HexDigest();
  return out;
}

}  // namespace velmdoc::net
