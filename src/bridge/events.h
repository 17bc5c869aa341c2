// Native events to every connected page. Each subscriber has its own bounded queue that drops
// its oldest event when full, so Emit never waits for a slow subscriber.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace velmdoc::bridge {

struct Event {
  std::string name;
  nlohmann::json data;
};

class Subscription;

class Events {
 public:
  static constexpr std::size_t kDefaultQueueCapacity = 64;

  explicit Events(std::size_t queue_capacity = kDefaultQueueCapacity);
  ~Events();  // closes every subscription
  Events(const Events&) = delete;
  Events& operator=(const Events&) = delete;

  // Queues the event for every current subscriber. Safe from any thread.
  void Emit(std::string name, nlohmann::json data);

  // `on_ready` (optional) runs on the emitting thread after each event is queued for this
  // subscriber; it must not block (post to a loop, signal a waiter).
  Subscription Subscribe(std::function<void()> on_ready = nullptr);

  std::size_t subscriber_count() const;

  struct Hub;

 private:
  std::shared_ptr<Hub> hub_;
};

// A subscriber's end; unsubscribes when destroyed. May outlive its Events.
class Subscription {
 public:
  using Clock = std::chrono::steady_clock;

  Subscription() = default;
  Subscription(Subscription&&) noexcept = default;
  Subscription& operator=(Subscription&& other) noexcept;
  ~Subscription();

  // The next event, waiting until `deadline`; nothing on time-out or once closed and drained.
  std::optional<Event> Next(Clock::time_point deadline);
  std::optional<Event> TryNext();
  // Stops delivery and wakes a waiting Next. Safe from any thread.
  void Close();
  // Closed and nothing left to read.
  bool IsDone() const;

  struct Sink;

 private:
  friend class Events;
  Subscription(std::weak_ptr<Events::Hub> hub, std::uint64_t id, std::shared_ptr<Sink> sink);
  void Unsubscribe();

  std::weak_ptr<Events::Hub> hub_;
  std::uint64_t id_ = 0;
  std::shared_ptr<Sink> sink_;
};

}  // namespace velmdoc::bridge
