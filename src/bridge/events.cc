/*
 * Fans events out through a shared Hub that maps increasing ids to one sink per subscription. A
 * Subscription holds a weak pointer to the Hub and a shared pointer to its sink, so either side
 * may go first: the Events destructor closes every queue, and a later Unsubscribe finds the hub
 * gone and only releases its sink. Emit copies the sink list under the lock and pushes outside it.
 */
#include "bridge/events.h"

#include <map>
#include <mutex>
#include <vector>

#include "core/bounded_queue.h"

namespace velmdoc::bridge {

struct Subscription::Sink {
  explicit Sink(std::size_t capacity, std::function<void()> ready)
      : queue(capacity), on_ready(std::move(ready)) {}
  core::BoundedQueue<Event> queue;
  const std::function<void()> on_ready;
};

struct Events::Hub {
  explicit Hub(std::size_t cap) : capacity(cap) {}
  const std::size_t capacity;
  mutable std::mutex mu;
  std::uint64_t next_id = 1;                                           // guarded by mu
  std::map<std::uint64_t, std::shared_ptr<Subscription::Sink>> sinks;  // guarded by mu
};

// A capacity of zero is raised to one so each queue can hold an event.
Events::Events(std::size_t queue_capacity)
    : hub_(std::make_shared<Hub>(queue_capacity ? queue_capacity : 1)) {}

Events::~Events() {
  std::lock_guard lock(hub_->mu);
  for (auto& [id, sink] : hub_->sinks) sink->queue.Close();
  hub_->sinks.clear();
}

void Events::Emit(std::string name, nlohmann::json data) {
  std::vector<std::shared_ptr<Subscription::Sink>> sinks;
  {
    std::lock_guard lock(hub_->mu);
    sinks.reserve(hub_->sinks.size());
    for (const auto& [id, sink] : hub_->sinks) sinks.push_back(sink);
  }
  // Outside the lock: a ready callback may subscribe or unsubscribe.
  for (const auto& sink : sinks) {
    // Each subscriber gets its own copy of name and data; on_ready runs only when the push reports
    // success.
    if (sink->queue.PushDropOldest(Event{name, data}) && sink->on_ready) sink->on_ready();
  }
}

Subscription Events::Subscribe(std::function<void()> on_ready) {
  auto sink = std::make_shared<Subscription::Sink>(hub_->capacity, std::move(on_ready));
  std::lock_guard lock(hub_->mu);
  // Ids start at 1 and are never reused, so one subscription's Unsubscribe cannot erase another's
  // entry.
  std::uint64_t id = hub_->next_id++;
  hub_->sinks.emplace(id, sink);
  return Subscription(hub_, id, std::move(sink));
}

std::size_t Events::subscriber_count() const {
  std::lock_guard lock(hub_->mu);
  return hub_->sinks.size();
}

Subscription::Subscription(std::weak_ptr<Events::Hub> hub, std::uint64_t id,
                           std::shared_ptr<Sink> sink)
    : hub_(std::move(hub)), id_(id), sink_(std::move(sink)) {}

// The current subscription is released first; the moved-from one is left without a sink, so its
// destructor does nothing.
Subscription& Subscription::operator=(Subscription&& other) noexcept {
  if (this != &other) {
    Unsubscribe();
    hub_ = std::move(other.hub_);
    id_ = other.id_;
    sink_ = std::move(other.sink_);
  }
  return *this;
}

Subscription::~Subscription() { Unsubscribe(); }

void Subscription::Unsubscribe() {
  if (!sink_) return;
  // The queue is closed before the hub entry is removed, which wakes a waiting Next.
  sink_->queue.Close();
  if (auto hub = hub_.lock()) {
    std::lock_guard lock(hub->mu);
    hub->sinks.erase(id_);
  }
  sink_.reset();
  hub_.reset();
}

std::optional<Event> Subscription::Next(Clock::time_point deadline) {
  // An empty or moved-from subscription yields nothing.
  if (!sink_) return std::nullopt;
  return sink_->queue.PopUntil(deadline);
}

std::optional<Event> Subscription::TryNext() {
  if (!sink_) return std::nullopt;
  return sink_->queue.TryPop();
}

void Subscription::Close() {
  if (sink_) sink_->queue.Close();
}

// A subscription without a sink counts as done.
bool Subscription::IsDone() const { return !sink_ || sink_->queue.IsDrained(); }

}  // namespace velmdoc::bridge
