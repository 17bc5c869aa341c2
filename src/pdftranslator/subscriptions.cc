/*
 * Each subscriber gets an entry with its own bounded queue, keyed by a rising number. Publish
 * copies the entries under the hub lock and pushes outside it, each push under the entry's own
 * lock. Stop closes the queue under that same lock, so no job is pushed after the close.
 */
#include "pdftranslator/subscriptions.h"

#include <atomic>
#include <utility>
#include <vector>

namespace velmdoc::pdftranslator {

void SubscriptionHub::Entry::Stop() {
  std::lock_guard lock(mu);
  if (stopped) return;
  stopped = true;
  events->Close();
}

Subscription SubscriptionHub::Add(int buffer) {
  auto entry = std::make_shared<Entry>();
  entry->events = std::make_shared<core::BoundedQueue<Job>>(buffer > 0 ? buffer : 1);
  std::uint64_t number;
  {
    std::lock_guard lock(mu_);
    number = next_subscriber_++;
    subscriptions_.emplace(number, entry);
  }
  // The hub is held weakly so that a late unsubscribe never reaches a destroyed module.
  std::weak_ptr<SubscriptionHub> hub = weak_from_this();
  // Shared by every copy of the unsubscribe function, so only its first call does anything.
  auto once = std::make_shared<std::atomic<bool>>(false);
  auto unsubscribe = [hub, entry, number, once] {
    if (once->exchange(true)) return;
    // If the hub is gone, the entry is still stopped, closing the queue its reader holds.
    if (auto alive = hub.lock()) alive->Remove(number);
    entry->Stop();
  };
  return Subscription{entry->events, std::move(unsubscribe)};
}

Subscription SubscriptionHub::Closed() {
  auto events = std::make_shared<core::BoundedQueue<Job>>(1);
  events->Close();
  return Subscription{std::move(events), [] {}};
}

void SubscriptionHub::Publish(const Job& job) {
  std::vector<std::shared_ptr<Entry>> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot.reserve(subscriptions_.size());
    for (const auto& [number, entry] : subscriptions_) snapshot.push_back(entry);
  }
  for (const auto& entry : snapshot) {
    std::lock_guard lock(entry->mu);
    if (entry->stopped) continue;
    entry->events->PushDropOldest(job);
  }
}

void SubscriptionHub::StopAll() {
  std::map<std::uint64_t, std::shared_ptr<Entry>> former;
  {
    std::lock_guard lock(mu_);
    // Swapping leaves the map empty, so a later Publish reaches no one, and the entries are
    // stopped outside the hub lock.
    former.swap(subscriptions_);
  }
  for (const auto& [number, entry] : former) entry->Stop();
}

void SubscriptionHub::Remove(std::uint64_t number) {
  std::lock_guard lock(mu_);
  subscriptions_.erase(number);
}

}  // namespace velmdoc::pdftranslator
