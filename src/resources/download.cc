/*
 * Downloads one resource archive to dest through the shared smart transport, bounded by the size
 * its manifest declares, and returns the SHA-256 that the download reports. Sizes that are zero,
 * negative, above max_bytes or equal to the int64 maximum are refused before any request is made,
 * and a body that ends short of the declared size is rejected.
 */
#include "net/download.h"

#include <chrono>
#include <limits>

#include "core/gofmt.h"
#include "net/smart_transport.h"
#include "resources/transfer.h"

namespace velmdoc::resources {
namespace {

// A body that stops arriving this long ends the download.
constexpr std::chrono::seconds kStallGuard{60};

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
  // Through the gateway's transport, so that its proxy handling applies here too.
  static const net::Client client(net::DefaultSmartTransport());
  auto got = net::DownloadToFile(ctx, client,
                                 {.url = r.DownloadURL,
                                  .dest = dest,
                                  .limit = r.Size,
                                  .stall = kStallGuard,
                                  .progress = written});
  if (!got) return core::Fail(core::Errorf("download resource %s: %w", r.Slot, got.error()));
  // With a declared size of 1000 and 998 bytes written, this fails with both numbers in the
  // message.
  if (got->written != r.Size) {
    return core::Fail(core::Errorf("resource %s size mismatch: got %d want %d", r.Slot,
                                   static_cast<long long>(got->written),
                                   static_cast<long long>(r.Size)));
  }
  return got->sha256;
}

}  // namespace velmdoc::resources
