// One way to fetch a file: streamed into a new file, bounded, hashed as it arrives, and ended
// when its body stops arriving.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "net/http.h"

namespace velmdoc::net {

// The server answered with a status outside 2xx; the text is "HTTP <status>".
inline constexpr core::ErrorKind kErrDownloadStatus{"net: download refused"};

struct DownloadSpec {
  std::string url;
  std::string dest;        // created new (0600); an existing file or link there is refused
  std::int64_t limit = 0;  // the transfer ends after limit + 1 bytes (0: no limit)
  std::chrono::milliseconds stall{0};  // idle limit of the body (0: the transport's own)
  std::function<void(std::int64_t written)> progress;  // bytes so far, at most `limit`
};

struct Downloaded {
  std::int64_t written = 0;  // limit + 1 when the body was longer than the limit
  std::string sha256;        // lower-case hex of the bytes written
};

// A short body is not an error here: the caller compares `written` with what it expects.
core::Result<Downloaded> DownloadToFile(const core::Context& ctx, const Client& client,
                                        const DownloadSpec& spec);

}  // namespace velmdoc::net
