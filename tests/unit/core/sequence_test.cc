/*
 * Tests Sequence, which runs tasks one at a time on its own thread in the order posted. Post
 * queues a task and reports whether it was accepted. Call runs a task and waits for its Result
 * under a Context, giving errors for reentry, for a stopped sequence, or for a context that ends
 * first. Stop runs what is already queued and then refuses new work.
 */
#include "core/sequence.h"

#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "core/signal.h"

namespace velmdoc::core {
namespace {

constexpr std::chrono::seconds kWait{20};

TEST(SequenceTest, RunsTasksOneAtATimeInOrderAndStopRunsWhatIsQueued) {
  Sequence sequence;
  OneShot release;
  std::vector<int> order;  // touched only on the sequence
  // The first task blocks the sequence until release is set, so all 100 following posts are queued
  // before any of them runs.
  ASSERT_TRUE(sequence.Post([&] { release.WaitFor(kWait); }));
  for (int i = 0; i < 100; ++i) {
    ASSERT_TRUE(sequence.Post([&order, i] { order.push_back(i); }));
  }
  release.Set();
  // Stop returns only after the queued tasks have run, so all 100 entries are present, in posting
  // order.
  sequence.Stop();
  ASSERT_EQ(order.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(order[i], i);
  // Once stopped, Post refuses the task and returns false.
  EXPECT_FALSE(sequence.Post([] {}));
}

TEST(SequenceTest, CallAnswersOrSaysWhyNot) {
  Sequence sequence;
  auto answer = sequence.Call<int>(Context::Background(), []() -> Result<int> { return 42; });
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(*answer, 42);
  // Call<void> takes a Status-returning task, and its failure comes back with the same text.
  auto failed = sequence.Call<void>(Context::Background(),
                                    []() -> Status { return Fail(Error("task failed")); });
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error().text(), "task failed");

  // A call from the sequence itself would wait for itself.
  auto inner = sequence.Call<bool>(Context::Background(), [&]() -> Result<bool> {
    auto nested = sequence.Call<int>(Context::Background(), []() -> Result<int> { return 1; });
    // The nested Call fails with kErrSequenceReentered rather than blocking.
    return !nested.has_value() && nested.error().Is(kErrSequenceReentered);
  });
  // value_or(false) makes a failed outer Call also fail the check.
  EXPECT_TRUE(inner.value_or(false));

  sequence.Stop();
  auto late = sequence.Call<int>(Context::Background(), []() -> Result<int> { return 1; });
  ASSERT_FALSE(late.has_value());
  // After Stop, Call fails with kErrSequenceStopped instead of waiting.
  EXPECT_TRUE(late.error().Is(kErrSequenceStopped));
}

TEST(SequenceTest, CallerThatGivesUpGetsItsContextErrorAndTheTaskStillRuns) {
  // Declared before the sequence, so that its thread is joined before they go.
  OneShot release;
  OneShot ran;
  Sequence sequence;
  // The sequence is blocked here, so the task given to Call below cannot start.
  ASSERT_TRUE(sequence.Post([&] { release.WaitFor(kWait); }));
  auto ctx = Context::WithCancel(Context::Background());
  ctx.Cancel();
  // The context is already canceled, so Call returns kErrCanceled without waiting for the blocked
  // sequence.
  auto answer = sequence.Call<int>(ctx, [&]() -> Result<int> {
    ran.Set();
    return 1;
  });
  ASSERT_FALSE(answer.has_value());
  EXPECT_TRUE(answer.error().Is(kErrCanceled));
  release.Set();
  // The abandoned task stays queued and runs once the sequence is released.
  EXPECT_TRUE(ran.WaitFor(kWait));
}

}  // namespace
}  // namespace velmdoc::core
