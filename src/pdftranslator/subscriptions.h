// Job-event subscriptions: each subscriber has its own bounded queue that drops the oldest.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include "core/bounded_queue.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

inline constexpr int kDefaultSubscriptionBuffer = 64;

struct Subscription {
  std::shared_ptr<core::BoundedQueue<Job>> events;  // closed when the subscription stops
  std::function<void()> unsubscribe;                // idempotent; safe after the module is gone
};

class SubscriptionHub : public std::enable_shared_from_this<SubscriptionHub> {
 public:
  // A queue of `buffer` jobs (1 when buffer is 0 or less).
  Subscription Add(int buffer);
  // An already-closed queue and an unsubscribe that does nothing.
  static Subscription Closed();

  // Every subscriber gets its own copy; a full queue loses its oldest job.
  void Publish(const Job& job);
  void StopAll();

 private:
  struct Entry {
    std::mutex mu;
    std::shared_ptr<core::BoundedQueue<Job>> events;
    bool stopped = false;  // guarded by mu
    void Stop();
  };

  void Remove(std::uint64_t number);

  std::mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<Entry>> subscriptions_;  // guarded by mu_
  std::uint64_t next_subscriber_ = 0;                              // guarded by mu_
};

}  // namespace velmdoc::pdftranslator
