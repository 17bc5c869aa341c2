// A fixed-capacity queue with the two drop policies the system uses, and a waiting push for
// producers that must not lose an item.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>

namespace velmdoc::core {

template <typename T>
class BoundedQueue {
 public:
  using Clock = std::chrono::steady_clock;

  explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

  // Non-blocking offer: false (the item is dropped) when full or closed.
  bool TryPush(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || items_.size() >= capacity_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // Waits for room: false (the item is dropped) only when the queue is or gets closed.
  bool Push(T item) {
    {
      std::unique_lock lock(mu_);
      room_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      if (closed_) return false;
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  // When full, drops the oldest item and offers once more. False only when closed
  // (or capacity is zero).
  bool PushDropOldest(T item) {
    {
      std::lock_guard lock(mu_);
      if (closed_ || capacity_ == 0) return false;
      if (items_.size() >= capacity_) items_.pop_front();
      items_.push_back(std::move(item));
    }
    cv_.notify_one();
    return true;
  }

  std::optional<T> TryPop() {
    std::lock_guard lock(mu_);
    return PopLocked();
  }

  // Waits until an item arrives, or the queue is closed and drained.
  std::optional<T> Pop() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }

  // Waits until an item arrives, the queue is closed and drained, or the deadline passes.
  std::optional<T> PopUntil(Clock::time_point deadline) {
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, deadline, [&] { return !items_.empty() || closed_; });
    return PopLocked();
  }
  std::optional<T> PopFor(Clock::duration bound) { return PopUntil(Clock::now() + bound); }

  // After Close, pushes fail and pops drain what is left, then return nothing at once.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cv_.notify_all();
    room_.notify_all();
  }
  bool IsClosed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Closed and nothing left to pop.
  bool IsDrained() const {
    std::lock_guard lock(mu_);
    return closed_ && items_.empty();
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t capacity() const { return capacity_; }

 private:
  std::optional<T> PopLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    room_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable cv_;    // an item arrived, or closed
  std::condition_variable room_;  // an item left, or closed
  std::deque<T> items_;           // guarded by mu_
  bool closed_ = false;           // guarded by mu_
};

}  // namespace velmdoc::core
