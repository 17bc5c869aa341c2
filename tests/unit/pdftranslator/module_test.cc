/*
 * Exercises Module's public operations on top of the ControlFixture fakes: event subscriptions
 * with bounded buffers, what Close does to running and cancelling jobs, how every operation is
 * rejected after Close, what a cancelled caller context does, and unsubscribing after the module
 * is gone. Each test builds a Module from the fixture's Deps(). A second Module built later in the
 * same test therefore works on the same store and fake worker, which is how the restart test finds
 * the requeued job. Events arrive on subscription queues, which the tests read either with TryPop
 * or with AwaitEvent and a JobIs matcher.
 */
#include "pdftranslator/module.h"

#include <gtest/gtest.h>

#include <future>

#include "unit/pdftranslator/control_fakes.h"

namespace velmdoc::pdftranslator {
namespace {

using testing::AwaitEvent;
using testing::ControlFixture;
using testing::JobIs;
using testing::kWait;

// An uncancelled background context, used by every call that the test does not mean to cut short.
const core::Context kBg = core::Context::Background();

class ModuleTest : public ::testing::Test, public ControlFixture {
 protected:
  // The module is built but not started, so any job submitted to it stays queued until the test
  // calls Start.
  std::unique_ptr<Module> NewTestModule() { return std::make_unique<Module>(Deps()); }
};

// A subscriber's queue keeps at most its buffer size of events, and the newest event wins. With
// size 1, after three submissions only the third job's event is left.
TEST_F(ModuleTest, SubscriberWithBufferOneSeesOnlyTheNewestEvent) {
  auto module = NewTestModule();
  auto slow = module->Subscribe(1);
  auto zero = module->Subscribe(0);  // treated as 1
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    auto job = module->Submit(kBg, Request());
    ASSERT_TRUE(job.has_value()) << job.error().text();
    ids.push_back(job->ID());
  }
  // The size-1 queue and the size-0 queue must each hold exactly the last submitted job and
  // nothing more.
  for (auto* events : {slow.events.get(), zero.events.get()}) {
    auto newest = events->TryPop();
    ASSERT_TRUE(newest.has_value());
    EXPECT_EQ(newest->ID(), ids.back());
    EXPECT_FALSE(events->TryPop().has_value());
  }
}

// Every subscriber receives its own event for the same job. Once a subscriber unsubscribes, its
// queue is closed and receives nothing further.
TEST_F(ModuleTest, EachSubscriberGetsItsOwnCopyUntilItUnsubscribes) {
  auto module = NewTestModule();
  auto first = module->Subscribe(8);
  auto second = module->Subscribe(8);
  ASSERT_TRUE(module->Submit(kBg, Request()).has_value());
  auto a = first.events->TryPop();
  auto b = second.events->TryPop();
  ASSERT_TRUE(a.has_value() && b.has_value());
  EXPECT_EQ(a->ID(), b->ID());

  // The second unsubscribe call must be accepted as a no-op.
  second.unsubscribe();
  second.unsubscribe();
  EXPECT_TRUE(second.events->IsClosed());
  ASSERT_TRUE(module->Submit(kBg, Request()).has_value());
  EXPECT_TRUE(first.events->TryPop().has_value());
  // The second submission must not have reached the unsubscribed queue, which is now closed and
  // empty.
  EXPECT_TRUE(second.events->IsDrained());
}

// Closing during translation writes the job back as queued with stage "queued", keeping its 30
// percent and recording no error. A module started later must pick up the same job first.
TEST_F(ModuleTest, CloseWhileTranslatingLeavesTheJobQueuedForTheNextStart) {
  std::string id;
  {
    auto module = NewTestModule();
    auto events = module->Subscribe(64);
    // Start is what lets the scheduler hand the submitted job to the fake worker.
    ASSERT_TRUE(module->Start(kBg).has_value());
    auto job = module->Submit(kBg, Request());
    ASSERT_TRUE(job.has_value());
    id = job->ID();
    ASSERT_TRUE(worker()->NextStarted().has_value());
    // Waiting for the translating event ensures the 30-percent report is stored before Close runs.
    worker()->Report(testing::Report("translating", 30, "第 3 页"));
    AwaitEvent(*events.events, JobIs(id, "translating"));

    ASSERT_TRUE(module->Close().has_value());
    Job stored = Load(id);
    EXPECT_EQ(stored.Status, Status::kQueued);
    EXPECT_EQ(stored.Progress.Stage, "queued");
    EXPECT_EQ(stored.Progress.Percent, 30);
    EXPECT_FALSE(stored.Error.has_value());
    // The last event a subscriber saw is the requeued job, then the queue closed.
    auto last = AwaitEvent(*events.events, JobIs(id, "queued"));
    ASSERT_TRUE(last.has_value());
    // After the requeue event the queue is closed and empty, so Close also ends every
    // subscription.
    EXPECT_TRUE(events.events->IsDrained());
  }
  // A fresh module over the same fixture; its Start must hand the requeued job to the worker.
  auto restarted = NewTestModule();
  ASSERT_TRUE(restarted->Start(kBg).has_value());
  auto started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, id);
  // The restarted module is closed as well before the fixture is torn down.
  ASSERT_TRUE(restarted->Close().has_value());
}

// While a job is cancelling and its run has not yet reported back, Close waits. Once the run
// stops, the job ends cancelled.
TEST_F(ModuleTest, CloseWhileCancellingEndsCancelled) {
  auto module = NewTestModule();
  auto events = module->Subscribe(64);
  ASSERT_TRUE(module->Start(kBg).has_value());
  // The fake run keeps going after a cancel request, so the job stays in cancelling.
  worker()->IgnoreCancellation(true);
  auto job = module->Submit(kBg, Request());
  ASSERT_TRUE(job.has_value());
  ASSERT_TRUE(worker()->NextStarted().has_value());
  worker()->Report(testing::Report("translating", 10));
  AwaitEvent(*events.events, JobIs(job->ID(), "translating"));
  ASSERT_TRUE(module->Cancel(kBg, job->ID()).has_value());
  AwaitEvent(*events.events, JobIs(job->ID(), "cancelling"));

  // Close runs on its own thread because it blocks until the run reports back.
  auto closed = std::async(std::launch::async, [&] { return module->Close(); });
  // Close cannot finish while the run has not reported back.
  EXPECT_EQ(closed.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Letting the fake run honour the cancellation is what allows the pending Close to return.
  worker()->IgnoreCancellation(false);
  EXPECT_TRUE(closed.get().has_value());
  EXPECT_EQ(Load(job->ID()).Status, Status::kCancelled);
}

// A repeated Close succeeds, but every other operation afterwards fails with kErrModuleClosed, and
// a late Subscribe gets a queue that is already closed and empty.
TEST_F(ModuleTest, EveryOperationAfterCloseReportsModuleClosed) {
  auto module = NewTestModule();
  ASSERT_TRUE(module->Close().has_value());
  EXPECT_TRUE(module->Close().has_value());

  // Each entry wraps one operation as a core::Status. TRY returns the operation's error early, so
  // the loop only has to compare errors.
  const std::pair<const char*, std::function<core::Status()>> operations[] = {
      {"start", [&] { return module->Start(kBg); }},
      {"submit",
       [&]() -> core::Status {
         TRY(module->Submit(kBg, Request()));
         return core::Ok();
       }},
      {"list",
       [&]() -> core::Status {
         TRY(module->List(kBg));
         return core::Ok();
       }},
      {"get",
       [&]() -> core::Status {
         TRY(module->Get(kBg, "x"));
         return core::Ok();
       }},
      {"cancel", [&] { return module->Cancel(kBg, "x"); }},
      {"resume", [&] { return module->Resume(kBg, "x"); }},
      {"retry", [&] { return module->Retry(kBg, "x"); }},
      {"delete", [&] { return module->Delete(kBg, "x"); }},
      {"result path",
       [&]() -> core::Status {
         TRY(module->ResultPath(kBg, "x", ResultKind::kTranslated));
         return core::Ok();
       }},
      {"busy",
       [&]() -> core::Status {
         TRY(module->Busy(kBg));
         return core::Ok();
       }},
  };
  for (const auto& [name, operation] : operations) {
    // SCOPED_TRACE makes a failure name the operation that did not report kErrModuleClosed.
    SCOPED_TRACE(name);
    auto result = operation();
    ASSERT_FALSE(result.has_value());
    EXPECT_TRUE(result.error().Is(kErrModuleClosed)) << result.error().text();
  }
  // Subscribing after Close still returns a subscription whose queue is closed and empty, and
  // unsubscribe on it is accepted.
  auto late = module->Subscribe(4);
  EXPECT_TRUE(late.events->IsDrained());
  late.unsubscribe();
}

// A context cancelled before the call makes List fail with core::kErrCanceled.
TEST_F(ModuleTest, CancelledCallerContextIsReported) {
  auto module = NewTestModule();
  auto ctx = core::Context::WithCancel(kBg);
  ctx.Cancel();
  auto jobs = module->List(ctx);
  ASSERT_FALSE(jobs.has_value());
  EXPECT_TRUE(jobs.error().Is(core::kErrCanceled));
  // The module keeps serving other callers.
  EXPECT_TRUE(module->List(kBg).has_value());
}

// Destroying the module closes the subscriber's queue, and unsubscribe afterwards must not fail.
TEST_F(ModuleTest, UnsubscribeAfterTheModuleIsGoneIsHarmless) {
  Subscription subscription;
  {
    auto module = NewTestModule();
    subscription = module->Subscribe(4);
  }
  EXPECT_TRUE(subscription.events->IsClosed());
  subscription.unsubscribe();
}

}  // namespace
}  // namespace velmdoc::pdftranslator
