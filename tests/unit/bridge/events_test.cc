/*
 * Exercises the event bus and the call pool. Emit copies each named JSON event into every live
 * Subscription's own queue, and readers pull with TryNext or a deadline-bounded Next. A bounded
 * queue drops its oldest entries rather than blocking the emitter. The ready callback, Close, and
 * a subscription's lifetime against its bus are covered too, and CallPool is shown to run tasks
 * off the caller's thread with a bounded queue.
 */
#include "bridge/events.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "bridge/call_pool.h"
#include "core/signal.h"

namespace velmdoc::bridge {
namespace {

using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

// Generous upper bound for every wait, so a hung bus fails the test instead of stalling it; normal
// runs finish far sooner.
constexpr auto kBound = seconds(20);

TEST(EventsTest, EverySubscriberGetsEveryEventInOrder) {
  Events events;
  Subscription a = events.Subscribe();
  Subscription b = events.Subscribe();
  events.Emit("velmdoc:one", {{"n", 1}});
  events.Emit("velmdoc:two", nullptr);

  for (Subscription* sub : {&a, &b}) {
    auto first = sub->TryNext();
    auto second = sub->TryNext();
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->name, "velmdoc:one");
    EXPECT_EQ(first->data, nlohmann::json({{"n", 1}}));
    EXPECT_EQ(second->name, "velmdoc:two");
    EXPECT_TRUE(second->data.is_null());
    EXPECT_FALSE(sub->TryNext());
  }
}

TEST(EventsTest, SlowSubscriberLosesOldestEventsAndNeverHoldsUpOthers) {
  constexpr int kCount = 200;
  // Queue capacity of 4 per subscriber: with 200 events and slow never read during emission, slow
  // must end holding exactly events 196 to 199.
  Events events(4);
  Subscription slow = events.Subscribe();  // never read while events flow
  Subscription fast = events.Subscribe();

  std::vector<int> seen;
  core::OneShot fast_done;
  std::thread reader([&] {
    while (auto event = fast.Next(Clock::now() + kBound)) {
      seen.push_back(event->data.get<int>());
      // Stop at the last value rather than waiting out the deadline, since dropped events mean
      // fewer than 200 may arrive.
      if (seen.back() == kCount - 1) break;
    }
    fast_done.Set();
  });

  core::OneShot emitted;
  std::thread emitter([&] {
    for (int i = 0; i < kCount; ++i) events.Emit("tick", i);
    emitted.Set();
  });
  // Emit finishing within kBound shows that a full, unread queue does not block it.
  ASSERT_TRUE(emitted.WaitFor(kBound)) << "Emit blocked on a full subscriber queue";
  ASSERT_TRUE(fast_done.WaitFor(kBound));
  emitter.join();
  reader.join();

  // The fast reader may lose some too, but always in order and never the newest.
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back(), kCount - 1);
  for (std::size_t i = 1; i < seen.size(); ++i) EXPECT_LT(seen[i - 1], seen[i]);

  // The slow one kept exactly the newest four.
  for (int want = kCount - 4; want < kCount; ++want) {
    auto event = slow.TryNext();
    ASSERT_TRUE(event);
    EXPECT_EQ(event->data.get<int>(), want);
  }
  EXPECT_FALSE(slow.TryNext());
}

TEST(EventsTest, ReadyCallbackRunsForEachQueuedEvent) {
  Events events;
  std::atomic<int> ready{0};
  // The callback runs within Emit, once per queued event, so the count is already exact right
  // after the two calls.
  Subscription sub = events.Subscribe([&] { ++ready; });
  events.Emit("a", 1);
  events.Emit("b", 2);
  EXPECT_EQ(ready.load(), 2);
}

TEST(EventsTest, CloseWakesAWaitingReader) {
  Events events;
  Subscription sub = events.Subscribe();
  core::OneShot returned;
  std::thread waiter([&] {
    EXPECT_FALSE(sub.Next(Clock::now() + std::chrono::minutes(5)));
    returned.Set();
  });
  // Close from another thread must wake Next long before its five-minute deadline.
  sub.Close();
  EXPECT_TRUE(returned.WaitFor(kBound));
  waiter.join();
  EXPECT_TRUE(sub.IsDone());
}

TEST(EventsTest, SubscriptionEndsWithItsOwnerOrTheBus) {
  auto events = std::make_unique<Events>();
  {
    Subscription gone = events->Subscribe();
    // Subscribe registers with the bus, and destroying the Subscription unregisters it.
    EXPECT_EQ(events->subscriber_count(), 1u);
  }
  EXPECT_EQ(events->subscriber_count(), 0u);
  events->Emit("nobody", 1);  // no subscriber left: nothing to do

  Subscription survivor = events->Subscribe();
  events->Emit("last", 1);
  events.reset();
  // What was queued can still be read; then the subscription is done.
  auto last = survivor.TryNext();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->name, "last");
  EXPECT_TRUE(survivor.IsDone());
  EXPECT_FALSE(survivor.Next(Clock::now() + std::chrono::minutes(5)));
}

TEST(CallPoolTest, RunsOffTheCallerAndRefusesWhenFull) {
  const auto caller = std::this_thread::get_id();
  core::OneShot gate;
  core::OneShot started;
  std::atomic<int> ran{0};
  std::atomic<bool> on_caller{false};
  {
    // One worker and a queue of one: the first task holds the worker at the gate, the second fills
    // the queue, and the third is refused.
    CallPool pool(1, 1);
    ASSERT_TRUE(pool.Post([&] {
      on_caller = std::this_thread::get_id() == caller;
      started.Set();
      gate.WaitFor(kBound);
      ++ran;
    }));
    ASSERT_TRUE(started.WaitFor(kBound));
    EXPECT_TRUE(pool.Post([&] { ++ran; }));   // queued
    EXPECT_FALSE(pool.Post([&] { ++ran; }));  // queue full: refused, never run
    gate.Set();
  }  // destruction runs what was queued, then joins
  EXPECT_EQ(ran.load(), 2);
  EXPECT_FALSE(on_caller.load());
}

}  // namespace
}  // namespace velmdoc::bridge
