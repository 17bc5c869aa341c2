/*
 * Wraps another transport's exchange in an idle watchdog. A watcher thread waits on an IdleTimer
 * that each non-empty body chunk re-arms. If the limit passes first, the watcher cancels the
 * exchange's derived context with kErrBodyStalled. RoundTrip finishes the timer and joins the
 * watcher once the base transport returns.
 */
#include "net/stall_guard.h"

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/gofmt.h"

namespace velmdoc::net {
namespace {

using Clock = std::chrono::steady_clock;

// The idle timer of one exchange: re-armed by every chunk, ended when the exchange ends.
class IdleTimer {
 public:
  explicit IdleTimer(std::chrono::milliseconds idle) : idle_(idle), last_(Clock::now()) {}

  void Touch() {
    {
      std::lock_guard lock(mu_);
      last_ = Clock::now();
    }
    cv_.notify_all();
  }
  void Finish() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }
  // Returns true when the idle limit passed before Finish().
  bool WaitForStall() {
    std::unique_lock lock(mu_);
    while (!done_) {
      // The deadline is recomputed after every wake because Touch may have moved last_. With a 500
      // ms limit and a chunk at 300 ms, the stall deadline becomes 800 ms.
      const auto deadline = last_ + idle_;
      if (Clock::now() >= deadline) return true;
      cv_.wait_until(lock, deadline);
    }
    return false;
  }

 private:
  const std::chrono::milliseconds idle_;
  std::mutex mu_;
  std::condition_variable cv_;
  Clock::time_point last_;  // guarded by mu_
  bool done_ = false;       // guarded by mu_
};

}  // namespace

StallGuardTransport::StallGuardTransport(std::shared_ptr<Transport> base,
                                         std::chrono::milliseconds idle)
    : base_(std::move(base)), idle_(idle) {}

core::Result<Response> StallGuardTransport::RoundTrip(const core::Context& ctx,
                                                      const Request& req) {
  if (idle_.count() <= 0) return base_->RoundTrip(ctx, req);

  auto guarded = core::Context::WithCancel(ctx);
  IdleTimer timer(idle_);
  std::string body;
  Request r = req;
  r.on_body = [&](std::string_view chunk) -> core::Status {
    // Empty chunks do not re-arm the timer.
    if (!chunk.empty()) timer.Touch();
    if (req.on_body) return req.on_body(chunk);
    body.append(chunk);
    return core::Ok();
  };
  std::thread watch([&] {
    if (!timer.WaitForStall()) return;
    guarded.Cancel(core::KindErrorf(kErrBodyStalled, "net: no data received for %dms",
                                    static_cast<long long>(idle_.count())));
  });
  auto result = base_->RoundTrip(guarded, r);
  // Finish must come before join; otherwise the watcher would sleep until a stall and then cancel
  // an exchange that has already finished.
  timer.Finish();
  watch.join();
  // Without a caller callback, the chunks were collected here and become the response body.
  if (result && !req.on_body) result->body = std::move(body);
  return result;
}

}  // namespace velmdoc::net
