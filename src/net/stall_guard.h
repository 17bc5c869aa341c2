// A transport that ends a response whose body stops arriving: used by the updater's downloads.
#pragma once

#include <chrono>
#include <memory>

#include "net/http.h"

namespace velmdoc::net {

// No byte arrived for the guard's idle limit; the transfer was closed.
inline constexpr core::ErrorKind kErrBodyStalled{"net: response body stalled"};

class StallGuardTransport final : public Transport {
 public:
  // A non-positive `idle` passes requests through unguarded.
  StallGuardTransport(std::shared_ptr<Transport> base, std::chrono::milliseconds idle);

  // The idle clock starts with the request and restarts with every chunk that arrives.
  core::Result<Response> RoundTrip(const core::Context& ctx, const Request& req) override;

 private:
  std::shared_ptr<Transport> base_;
  std::chrono::milliseconds idle_;
};

}  // namespace velmdoc::net
