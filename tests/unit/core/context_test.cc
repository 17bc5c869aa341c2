/*
 * Tests Context, a tree of cancellation scopes. Ending a context ends its descendants but not its
 * ancestors, and a child's deadline is never later than its parent's. Err reports a generic kind
 * (canceled or deadline exceeded), while Cause keeps the first error that ended the context. The
 * remaining cases cover Background, which never ends, and Done callbacks, which run once and can
 * be removed. They also cover concurrent cancellation waking every waiter, and contexts dropped
 * before their deadline.
 */
#include "core/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace velmdoc::core {
namespace {

using namespace std::chrono_literals;
constexpr auto kBound = 5s;  // generous bound for things that must happen

// A cause used only by these tests, distinct from kErrCanceled and kErrDeadlineExceeded, so Cause
// can be told apart from Err.
constexpr ErrorKind kErrShutdown{"shutting down"};

TEST(ContextTest, CancelWithCauseReachesChildrenNotParent) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  Context grandchild = Context::WithTimeout(child, 1h);

  // The grandchild ends although its own one-hour timeout is far off, because ending reaches
  // descendants; the parent stays open.
  child.Cancel(Error(kErrShutdown));

  EXPECT_TRUE(grandchild.WaitFor(kBound));
  EXPECT_TRUE(child.IsDone());
  EXPECT_FALSE(parent.IsDone());
  ASSERT_TRUE(grandchild.Err());
  // Err gives only the generic canceled kind, while Cause carries the error passed to Cancel.
  EXPECT_TRUE(grandchild.Err()->Is(kErrCanceled));
  EXPECT_TRUE(grandchild.Cause()->Is(kErrShutdown));
  EXPECT_TRUE(child.Cause()->Is(kErrShutdown));
  EXPECT_FALSE(parent.Err());
}

TEST(ContextTest, FirstEndWins) {
  Context ctx = Context::WithCancel(Context::Background());
  ctx.Cancel(Error(kErrShutdown));
  // The later Cancel without a cause does not replace the first cause.
  ctx.Cancel();
  EXPECT_TRUE(ctx.Cause()->Is(kErrShutdown));
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  Context parent = Context::WithCancel(Context::Background());
  parent.Cancel(Error(kErrShutdown));
  Context child = Context::WithCancel(parent);
  EXPECT_TRUE(child.IsDone());
  EXPECT_TRUE(child.Cause()->Is(kErrShutdown));
}

TEST(ContextTest, DeadlineEndsWithDeadlineExceeded) {
  Context ctx = Context::WithTimeout(Context::Background(), 20ms);
  // Twenty milliseconds after creation, the context must not look canceled; it may end only
  // through its deadline.
  EXPECT_FALSE(ctx.Err() && ctx.Err()->Is(kErrCanceled));
  ASSERT_TRUE(ctx.WaitFor(kBound));
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
  EXPECT_TRUE(ctx.Cause()->Is(kErrDeadlineExceeded));
}

TEST(ContextTest, ChildKeepsEarlierParentDeadline) {
  auto soon = Context::Clock::now() + 1h;
  Context parent = Context::WithDeadline(Context::Background(), soon);
  // A two-hour timeout under a one-hour parent deadline keeps the parent's, since the earlier of
  // the two wins. The tighter deadline, one minute sooner, replaces it.
  Context child = Context::WithTimeout(parent, 2h);
  EXPECT_EQ(child.Deadline(), soon);
  Context tighter = Context::WithDeadline(parent, soon - 1min);
  EXPECT_EQ(tighter.Deadline(), soon - 1min);
  EXPECT_FALSE(Context::Background().Deadline());
}

TEST(ContextTest, PastDeadlineIsEndedAtOnce) {
  // A deadline already in the past ends the context at construction, without waiting for the
  // timer.
  Context ctx = Context::WithDeadline(Context::Background(), Context::Clock::now() - 1s);
  EXPECT_TRUE(ctx.IsDone());
  EXPECT_TRUE(ctx.Err()->Is(kErrDeadlineExceeded));
}

TEST(ContextTest, BackgroundIgnoresCancelAndWaitIsBounded) {
  Context bg = Context::Background();
  // Cancel on Background has no effect, so a short wait times out and Err stays empty.
  bg.Cancel();
  EXPECT_FALSE(bg.WaitFor(1ms));
  EXPECT_FALSE(bg.Err());
}

TEST(ContextTest, DoneCallbackRunsOnceAndCanBeRemoved) {
  Context ctx = Context::WithCancel(Context::Background());
  std::atomic<int> kept = 0;
  std::atomic<int> removed = 0;
  const OneShot& done = ctx.Done();
  done.OnSet([&] { ++kept; });
  auto id = done.OnSet([&] { ++removed; });
  // Removing a callback before the context ends means it never runs.
  done.RemoveCallback(id);
  ctx.Cancel();
  // The second Cancel finds Done already set, so callbacks do not run again.
  ctx.Cancel();
  EXPECT_EQ(kept, 1);
  EXPECT_EQ(removed, 0);
  int late = 0;
  // Registering on an already set OneShot runs the callback at once on the calling thread (late is
  // 1 right after) and returns id 0.
  EXPECT_EQ(done.OnSet([&] { ++late; }), 0u);
  EXPECT_EQ(late, 1);
}

TEST(ContextTest, ConcurrentCancelAndWaitersAllWake) {
  Context root = Context::WithCancel(Context::Background());
  std::vector<Context> children;
  for (int i = 0; i < 16; ++i) children.push_back(Context::WithCancel(root));
  std::atomic<int> woke = 0;
  std::vector<std::thread> waiters;
  for (auto& c : children) {
    // Each waiter copies its own Context by value, while the counter is shared by reference.
    waiters.emplace_back([&, c] {
      if (c.WaitFor(kBound)) ++woke;
    });
  }
  std::vector<std::thread> cancellers;
  // Four threads race to cancel the root with the same cause; whichever wins, every child must
  // report that cause.
  for (int i = 0; i < 4; ++i) cancellers.emplace_back([&] { root.Cancel(Error(kErrShutdown)); });
  for (auto& t : cancellers) t.join();
  for (auto& t : waiters) t.join();
  EXPECT_EQ(woke, 16);
  for (auto& c : children) EXPECT_TRUE(c.Cause()->Is(kErrShutdown));
}

TEST(ContextTest, DroppedContextsWithDeadlinesDoNotFire) {
  // Contexts dropped before their deadline must not be touched by the timer afterwards.
  for (int i = 0; i < 100; ++i) {
    // Each context is destroyed at the end of its iteration, with deadlines of 50 to 149
    // microseconds, so most timers would fire after their context is gone.
    Context ctx = Context::WithTimeout(Context::Background(), std::chrono::microseconds(50 + i));
  }
  // A fresh context still ending within the bound shows the timer kept working after the dropped
  // ones.
  Context last = Context::WithTimeout(Context::Background(), 5ms);
  EXPECT_TRUE(last.WaitFor(kBound));
}

}  // namespace
}  // namespace velmdoc::core
