/*
 * Drives the Scheduler through Module against the JSON store, a store with a save hook, and the
 * fake worker. It checks one run at a time with the oldest queued job first, which statuses allow
 * cancel, resume, retry, delete and result lookup, how failures are stored, how a failed save
 * halts scheduling, and how Start requeues interrupted jobs. The fixture subscribes with a
 * 1024-event buffer before each test, so status events can be awaited or drained without losing
 * any. The last test runs a Scheduler directly on a test-owned core::Sequence, so that a call can
 * be queued between a run's completion save and its report back.
 */
#include "pdftranslator/scheduler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <optional>
#include <thread>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/sequence.h"
#include "pdftranslator/artifacts.h"
#include "pdftranslator/job_index.h"
#include "pdftranslator/module.h"
#include "unit/pdftranslator/control_fakes.h"

namespace velmdoc::pdftranslator {
namespace {

using testing::AwaitEvent;
using testing::ControlFixture;
using testing::DrainStatuses;
using testing::JobIs;
using testing::kWait;

// An uncancelled background context shared by the calls in these tests.
const core::Context kBg = core::Context::Background();
// The detail a job carries once a cancel is accepted; the tests compare it verbatim.
constexpr char kStoppingDetail[] = "正在停止，等待引擎清理；完成后才能重试";

class SchedulerTest : public ::testing::Test, public ControlFixture {
 protected:
  // Subscribing in the constructor means the queue sees every event from the test's first call on.
  SchedulerTest() : module_(std::make_unique<Module>(Deps())), events_(module_->Subscribe(1024)) {}

  // Submits a job and waits until the worker has it.
  Job SubmitAndAwaitRun() {
    auto job = module_->Submit(kBg, Request());
    EXPECT_TRUE(job.has_value()) << job.error().text();
    auto started = worker()->NextStarted();
    EXPECT_TRUE(started.has_value());
    // The guard skips the id check when no start arrived; the EXPECT above has already recorded
    // that failure.
    if (started) {
      EXPECT_EQ(started->JobID, job->ID());
    }
    return *job;
  }

  // Lets the running job finish with its output.
  void Complete(const Job& job) {
    worker()->WriteFiles({"translated.pdf"});
    worker()->Finish();
    // Waiting for the completed event ensures the scheduler has taken in the finished run before
    // the test moves on.
    AwaitEvent(*events_.events, JobIs(job.ID(), "completed"));
  }

  std::unique_ptr<Module> module_;
  Subscription events_;
};

// While one job runs, a second stays queued and Busy is true. Completing the first starts the
// second.
TEST_F(SchedulerTest, RunsTheOldestQueuedJobFirstAndOneAtATime) {
  ASSERT_TRUE(module_->Start(kBg).has_value());
  Job first = SubmitAndAwaitRun();
  auto second = module_->Submit(kBg, Request());
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(Load(second->ID()).Status, Status::kQueued);
  EXPECT_EQ(module_->Busy(kBg).value_or(false), true);

  Complete(first);
  auto started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, second->ID());
  Complete(*second);
  // StartedAt, set when the first run began, survives its completion.
  EXPECT_FALSE(Load(first.ID()).StartedAt.IsZero());
}

// A job submitted before Start only queues. Start then hands it to the worker, and a second Start
// is also accepted.
TEST_F(SchedulerTest, NothingRunsBeforeStartAndStartTwiceSucceeds) {
  auto job = module_->Submit(kBg, Request());
  ASSERT_TRUE(job.has_value());
  EXPECT_EQ(module_->Busy(kBg).value_or(true), false);
  ASSERT_TRUE(module_->Start(kBg).has_value());
  auto started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, job->ID());
  EXPECT_TRUE(module_->Start(kBg).has_value());
  Complete(*job);
}

// The result of Cancel follows the stored status. Queued goes through cancelling to cancelled. An
// active stage with no run behind it becomes cancelling but reports the job as not active.
// Cancelling or cancelled is a silent success, and completed or failed is refused.
TEST_F(SchedulerTest, CancelFollowsTheStoredStatus) {
  struct Case {
    std::string status;
    std::vector<std::string> events;
    std::string final_status;
    std::string want_error;  // with %s for the id
  };
  const Case cases[] = {
      {"queued", {"cancelling", "cancelled"}, "cancelled", ""},
      {"analyzing",
       {"cancelling"},
       "cancelling",
       "pdftranslator: operation is not allowed for this job: job \"%s\" is not active"},
      {"translating",
       {"cancelling"},
       "cancelling",
       "pdftranslator: operation is not allowed for this job: job \"%s\" is not active"},
      {"rendering",
       {"cancelling"},
       "cancelling",
       "pdftranslator: operation is not allowed for this job: job \"%s\" is not active"},
      {"cancelling", {}, "cancelling", ""},
      {"cancelled", {}, "cancelled", ""},
      {"completed",
       {},
       "completed",
       "pdftranslator: operation is not allowed for this job: cannot cancel completed job"},
      {"failed",
       {},
       "failed",
       "pdftranslator: operation is not allowed for this job: cannot cancel failed job"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    Job job = CreateWithStatus(c.status);
    auto result = module_->Cancel(kBg, job.ID());
    if (c.want_error.empty()) {
      EXPECT_TRUE(result.has_value()) << result.error().text();
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Is(kErrOperationNotAllowed));
      // core::Sprintf fills the job id into the %s of the expected text.
      EXPECT_EQ(result.error().text(), core::Sprintf(c.want_error, job.ID()));
    }
    // The queue is drained per case; an empty list means the cancel published no event.
    EXPECT_EQ(DrainStatuses(*events_.events), c.events);
    Job stored = Load(job.ID());
    EXPECT_EQ(StatusName(stored.Status), c.final_status);
    // Whenever the cancel published events, the stored detail is the stopping text.
    if (!c.events.empty()) {
      EXPECT_EQ(stored.Progress.Detail, kStoppingDetail);
    }
  }
}

// Cancelling the running job ends it cancelled, with no error, whatever stage it had reached, even
// though the engine answers the stop with a connection error.
TEST_F(SchedulerTest, CancellingTheActiveRunEndsCancelledInEveryStage) {
  struct Case {
    std::optional<std::string> reported_stage;  // nullopt: still preparing
  };
  const Case cases[] = {{std::nullopt}, {"translating"}, {"rendering"}};
  ASSERT_TRUE(module_->Start(kBg).has_value());
  // The engine call fails with its own error once stopped; the job must still end cancelled.
  worker()->SetCancelledResult(core::Error("read tcp 127.0.0.1:18765: connection reset"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reported_stage.value_or("analyzing"));
    Job job = SubmitAndAwaitRun();
    if (c.reported_stage) {
      worker()->Report(testing::Report(*c.reported_stage, 50));
      // Waiting for the stage event ensures it is stored before Cancel arrives.
      AwaitEvent(*events_.events, JobIs(job.ID(), *c.reported_stage));
    }
    ASSERT_TRUE(module_->Cancel(kBg, job.ID()).has_value());
    AwaitEvent(*events_.events, JobIs(job.ID(), "cancelled"));
    Job stored = Load(job.ID());
    EXPECT_EQ(stored.Status, Status::kCancelled);
    EXPECT_FALSE(stored.Error.has_value());
    EXPECT_EQ(stored.Progress.Detail, kStoppingDetail);
  }
}

// A progress report while cancelling keeps the status, and a second Cancel publishes nothing.
TEST_F(SchedulerTest, CancellingAJobAlreadyBeingCancelledChangesNothing) {
  ASSERT_TRUE(module_->Start(kBg).has_value());
  worker()->IgnoreCancellation(true);
  Job job = SubmitAndAwaitRun();
  worker()->Report(testing::Report("translating", 30));
  AwaitEvent(*events_.events, JobIs(job.ID(), "translating"));
  ASSERT_TRUE(module_->Cancel(kBg, job.ID()).has_value());
  AwaitEvent(*events_.events, JobIs(job.ID(), "cancelling"));
  // A progress report while cancelling keeps the status.
  worker()->Report(testing::Report("translating", 40));
  // The event is matched on percent because the status stays cancelling.
  auto report = AwaitEvent(*events_.events, [&](const Job& j) { return j.Progress.Percent == 40; });
  ASSERT_TRUE(report.has_value());
  EXPECT_EQ(report->Status, Status::kCancelling);
  ASSERT_TRUE(module_->Cancel(kBg, job.ID()).has_value());
  EXPECT_TRUE(DrainStatuses(*events_.events).empty());
  // Releasing the fake run lets the cancellation finish.
  worker()->IgnoreCancellation(false);
  AwaitEvent(*events_.events, JobIs(job.ID(), "cancelled"));
}

// Resume works only from cancelled and retry only from failed. An allowed call resets the job to
// queued at 0 percent and clears the start time, completion time and error, but keeps the recorded
// output paths.
TEST_F(SchedulerTest, ResumeAndRetryOnlyFromTheirOwnStatus) {
  enum Op { kResume, kRetry };
  struct Case {
    Op op;
    std::string status;
    bool allowed;
  };
  const Case cases[] = {
      {kResume, "cancelled", true}, {kResume, "failed", false},     {kResume, "completed", false},
      {kResume, "queued", false},   {kRetry, "failed", true},       {kRetry, "cancelled", false},
      {kRetry, "completed", false}, {kRetry, "translating", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE((c.op == kResume ? "resume " : "retry ") + c.status);
    Job job = CreateWithStatus(c.status);
    // Every field the reset could touch is filled, so the checks below can tell which are cleared
    // and which are kept.
    job.Progress = {.Detail = "d", .Stage = "translating", .Percent = 70, .TotalUnits = 9};
    job.StartedAt = core::Time::Now();
    job.CompletedAt = core::Time::Now();
    job.OutputPaths = {{ResultKind::kTranslated, "/kept"}};
    job.Error = JobError{.Code = "pipeline_failed", .Message = "boom", .Retryable = true};
    ASSERT_TRUE(json_store()->Save(kBg, job).has_value());

    auto result = c.op == kResume ? module_->Resume(kBg, job.ID()) : module_->Retry(kBg, job.ID());
    Job stored = Load(job.ID());
    if (!c.allowed) {
      ASSERT_FALSE(result.has_value());
      EXPECT_TRUE(result.error().Is(kErrOperationNotAllowed));
      // The refusal text names the job's current status.
      EXPECT_EQ(result.error().text(),
                "pdftranslator: operation is not allowed for this job: cannot queue " + c.status +
                    " job");
      EXPECT_EQ(StatusName(stored.Status), c.status);
      continue;
    }
    ASSERT_TRUE(result.has_value()) << result.error().text();
    EXPECT_EQ(stored.Status, Status::kQueued);
    // The whole progress must equal a fresh queued report, so the old detail and unit count do not
    // survive.
    EXPECT_EQ(stored.Progress, testing::Report("queued", 0));
    EXPECT_TRUE(stored.StartedAt.IsZero());
    EXPECT_TRUE(stored.CompletedAt.IsZero());
    EXPECT_FALSE(stored.Error.has_value());
    EXPECT_EQ(stored.OutputPaths.at(ResultKind::kTranslated), "/kept");
  }
}

// Delete works on queued and finished jobs and is refused for analyzing, translating, rendering
// and cancelling. No events are published in either case.
TEST_F(SchedulerTest, DeleteOnlyJobsThatAreNotRunning) {
  const std::pair<std::string, bool> cases[] = {
      {"queued", true},     {"failed", true},       {"cancelled", true},  {"completed", true},
      {"analyzing", false}, {"translating", false}, {"rendering", false}, {"cancelling", false},
  };
  for (const auto& [status, allowed] : cases) {
    SCOPED_TRACE(status);
    Job job = CreateWithStatus(status);
    auto result = module_->Delete(kBg, job.ID());
    if (allowed) {
      ASSERT_TRUE(result.has_value()) << result.error().text();
      // Once deleted, the job is reported by Get as kErrNotExist.
      EXPECT_TRUE(module_->Get(kBg, job.ID()).error().Is(core::kErrNotExist));
    } else {
      ASSERT_FALSE(result.has_value());
      EXPECT_EQ(
          result.error().text(),
          "pdftranslator: operation is not allowed for this job: cannot delete " + status + " job");
    }
  }
  EXPECT_TRUE(DrainStatuses(*events_.events).empty());
}

// ResultPath returns the stored path only when the job is completed, the kind is recorded, and the
// path names that kind's own regular file in the job folder. Every other case gives
// kErrResultUnavailable.
TEST_F(SchedulerTest, ResultPathOnlyForTheJobsOwnRegularFile) {
  Job job = CreateWithStatus("completed", {"translated", "bilingual"});
  const std::string dir = *json_store()->JobDir(kBg, job.ID());
  velmdoc::testing::WriteAll(dir + "/translated.pdf", "%PDF");
  velmdoc::testing::WriteAll(root() + "/outside.pdf", "%PDF");
  // bilingual.pdf in the job folder is a link to a file outside it.
  ASSERT_EQ(::symlink((root() + "/outside.pdf").c_str(), (dir + "/bilingual.pdf").c_str()), 0);

  struct Case {
    const char* name;
    std::string status;
    std::map<ResultKind, std::string> paths;
    ResultKind kind;
    bool available;
  };
  constexpr ResultKind kT = ResultKind::kTranslated;
  constexpr ResultKind kB = ResultKind::kBilingual;
  const Case cases[] = {
      {"own file", "completed", {{kT, dir + "/translated.pdf"}}, kT, true},
      {"uncleaned own file", "completed", {{kT, dir + "/./translated.pdf"}}, kT, true},
      {"not completed", "failed", {{kT, dir + "/translated.pdf"}}, kT, false},
      {"kind not recorded", "completed", {{kT, dir + "/translated.pdf"}}, kB, false},
      {"outside the job", "completed", {{kT, root() + "/outside.pdf"}}, kT, false},
      {"link", "completed", {{kB, dir + "/bilingual.pdf"}}, kB, false},
      {"another kind's file", "completed", {{kT, dir + "/bilingual.pdf"}}, kT, false},
      {"empty path", "completed", {{kT, ""}}, kT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same job is saved with each case's status and paths before the lookup.
    job.Status = *ParseStatus(c.status);
    job.OutputPaths = c.paths;
    ASSERT_TRUE(json_store()->Save(kBg, job).has_value());
    auto path = module_->ResultPath(kBg, job.ID(), c.kind);
    if (c.available) {
      ASSERT_TRUE(path.has_value()) << path.error().text();
      // The returned path is the stored text, so the "./" case comes back with "./" still in it.
      EXPECT_EQ(*path, c.paths.at(c.kind));
    } else {
      ASSERT_FALSE(path.has_value());
      EXPECT_TRUE(path.error().Is(kErrResultUnavailable)) << path.error().text();
    }
  }
  // A job id containing ".." is rejected with kErrJobPathEscapes.
  EXPECT_TRUE(module_->ResultPath(kBg, "../escape", ResultKind::kTranslated)
                  .error()
                  .Is(kErrJobPathEscapes));
}

// A failed run stores a public error with code "pipeline_failed", the engine's message and
// Retryable set. Retry then queues the job, and the worker receives it again.
TEST_F(SchedulerTest, FailedRunStoresThePublicErrorAndRetryRunsItAgain) {
  ASSERT_TRUE(module_->Start(kBg).has_value());
  Job job = SubmitAndAwaitRun();
  worker()->Finish(core::Fail(core::Error("pdftranslator: engine: model refused")));
  auto failed = AwaitEvent(*events_.events, JobIs(job.ID(), "failed"));
  ASSERT_TRUE(failed.has_value());
  EXPECT_EQ(failed->Error, (JobError{.Code = "pipeline_failed",
                                     .Message = "pdftranslator: engine: model refused",
                                     .Retryable = true}));
  ASSERT_TRUE(module_->Retry(kBg, job.ID()).has_value());
  auto started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, job.ID());
  Complete(job);
}

TEST_F(SchedulerTest, FailingMutationSaveHaltsScheduling) {
  // Only the save of a completed job fails, so the run's final checkpoint is lost. The scheduler
  // halts, and the job stays in rendering.
  hook_store()->SetBeforeSave([](const Job& job) -> core::Status {
    if (job.Status == Status::kCompleted) return core::Fail(core::Error("disk full"));
    return core::Ok();
  });
  ASSERT_TRUE(module_->Start(kBg).has_value());
  Job job = SubmitAndAwaitRun();
  worker()->Report(testing::Report("rendering", 95));
  AwaitEvent(*events_.events, JobIs(job.ID(), "rendering"));
  worker()->WriteFiles({"translated.pdf"});
  worker()->Finish();

  // Halted() fires once the failure is recorded; waiting on it avoids racing the scheduler thread.
  ASSERT_TRUE(module_->Halted().WaitFor(kWait));
  auto halted = module_->Start(kBg);
  ASSERT_FALSE(halted.has_value());
  std::optional<core::Error> failure = halted.error();
  EXPECT_TRUE(failure->Is(kErrSchedulerOperationalFailure));
  EXPECT_TRUE(failure->Is(kErrManifestPersistenceFailure));
  // The text chains the scheduler failure, the checkpoint step, and the store's persistence
  // failure around "disk full".
  EXPECT_EQ(failure->text(),
            "pdftranslator: scheduler operational failure: persist runner checkpoint: "
            "pdftranslator: manifest persistence failure: disk full");
  EXPECT_EQ(Load(job.ID()).Status, Status::kRendering);

  // Submit, Start and Close all return the same recorded failure from now on.
  auto second = module_->Submit(kBg, Request());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().text(), failure->text());
  auto start = module_->Start(kBg);
  ASSERT_FALSE(start.has_value());
  EXPECT_EQ(start.error().text(), failure->text());
  // Once halted, Busy is false and the worker has still been called only once, so nothing new
  // started.
  EXPECT_EQ(module_->Busy(kBg).value_or(true), false);
  EXPECT_EQ(worker()->Calls(), 1);
  // List still answers and shows two jobs, the last one queued, so the refused submission still
  // left a stored queued job.
  auto jobs = module_->List(kBg);
  ASSERT_TRUE(jobs.has_value());
  ASSERT_EQ(jobs->size(), 2u);
  EXPECT_EQ(jobs->back().Status, Status::kQueued);

  auto closed = module_->Close();
  ASSERT_FALSE(closed.has_value());
  EXPECT_EQ(closed.error().text(), failure->text());
}

// One job with unreadable artifacts fails with a message saying so; the others run.
TEST_F(SchedulerTest, CorruptTranslationsFailOnlyTheirJob) {
  Job broken = CreateWithStatus("queued");
  // A translations record of unknown type "chunk" makes this job's artifacts unreadable.
  velmdoc::testing::WriteAll(*json_store()->JobDir(kBg, broken.ID()) + "/translations.jsonl",
                             "{\"recordType\":\"chunk\"}\n");
  Job healthy = CreateWithStatus("queued");
  ASSERT_TRUE(module_->Start(kBg).has_value());

  auto started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  // The broken job was created first, yet the healthy one reaches the worker because the broken
  // one fails before any engine call.
  EXPECT_EQ(started->JobID, healthy.ID());
  Job failed = Load(broken.ID());
  EXPECT_EQ(failed.Status, Status::kFailed);
  ASSERT_TRUE(failed.Error.has_value());
  EXPECT_EQ(failed.Error->Code, "artifacts_unreadable");
  EXPECT_EQ(failed.Error->Message,
            "PDF translation artifacts cannot be read: pdftranslator: unknown translation "
            "artifact record \"chunk\"");
  Complete(healthy);
  // One engine call in total: the broken job never reached the worker.
  EXPECT_EQ(worker()->Calls(), 1);
}

// Start turns translating and cancelling jobs back into queued, keeping their percent with stage
// "queued", and leaves completed ones alone. It then runs them oldest first.
TEST_F(SchedulerTest, StartRequeuesInterruptedJobsAndRunsTheOldest) {
  Job translating = CreateWithStatus("translating");
  translating.Progress = testing::Report("translating", 40, "正在翻译");
  ASSERT_TRUE(json_store()->Save(kBg, translating).has_value());
  Job cancelling = CreateWithStatus("cancelling");
  Job done = CreateWithStatus("completed");

  ASSERT_TRUE(module_->Start(kBg).has_value());
  auto requeued_translating = AwaitEvent(*events_.events, JobIs(translating.ID(), "queued"));
  ASSERT_TRUE(requeued_translating.has_value());
  EXPECT_EQ(requeued_translating->Progress.Percent, 40);
  EXPECT_EQ(requeued_translating->Progress.Stage, "queued");
  AwaitEvent(*events_.events, JobIs(cancelling.ID(), "queued"));
  // The translating job, created first, moves to analyzing as its run begins.
  AwaitEvent(*events_.events, JobIs(translating.ID(), "analyzing"));

  auto started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, translating.ID());
  EXPECT_EQ(Load(cancelling.ID()).Status, Status::kQueued);
  EXPECT_EQ(Load(done.ID()).Status, Status::kCompleted);
  Complete(translating);
  started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, cancelling.ID());
  Complete(cancelling);
}

// A queued job whose source.pdf has disappeared is skipped, and the next queued job runs instead.
TEST_F(SchedulerTest, JobsRemovedBehindTheSchedulersBackAreSkipped) {
  ASSERT_TRUE(module_->Start(kBg).has_value());
  Job running = SubmitAndAwaitRun();
  auto gone = module_->Submit(kBg, Request());
  auto next = module_->Submit(kBg, Request());
  ASSERT_TRUE(gone.has_value() && next.has_value());
  // Another component breaks the older queued job: a listing would leave it out.
  ASSERT_EQ(::unlink((*json_store()->JobDir(kBg, gone->ID()) + "/source.pdf").c_str()), 0);
  Complete(running);
  auto started = worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, next->ID());
  Complete(*next);
}

// Drives the scheduler on a sequence of the test's own, so a call can be queued at an exact point.
TEST(SchedulerSequenceTest, DeleteWaitsUntilTheRunHasReportedBack) {
  // This test is not a TEST_F, so it builds its own fixture.
  ControlFixture fixture;
  core::OneShot saving_completed;
  core::OneShot release;
  // The hook blocks the save of a completed job until release is set, but only when
  // saving_completed.Set() returns true.
  fixture.hook_store()->SetBeforeSave([&](const Job& job) -> core::Status {
    if (job.Status == Status::kCompleted && saving_completed.Set()) release.WaitFor(kWait);
    return core::Ok();
  });
  core::Sequence sequence;
  // The scheduler gets its own hub and index, and every call into it goes through the sequence
  // with Call or Post.
  Scheduler scheduler(sequence, fixture.hook_store(), fixture.worker(), fixture.credentials(),
                      std::make_shared<SubscriptionHub>(), std::make_shared<JobIndex>());
  // Runs Submit on the sequence; on failure it records the failure and returns an empty Job.
  auto submit = [&] {
    auto job = sequence.Call<Job>(kBg, [&] { return scheduler.Submit(kBg, fixture.Request()); });
    EXPECT_TRUE(job.has_value());
    return job.value_or(Job{});
  };

  ASSERT_TRUE(sequence.Call<void>(kBg, [&] { return scheduler.Start(); }).has_value());
  Job first = submit();
  ASSERT_TRUE(fixture.worker()->NextStarted().has_value());
  fixture.worker()->WriteFiles({"translated.pdf"});
  fixture.worker()->Finish();
  // The completion save is now blocked, so anything posted next queues behind it on the sequence.
  ASSERT_TRUE(saving_completed.WaitFor(kWait));

  // Queued while the completion is being stored, so it is served before the run reports back.
  std::promise<core::Status> early_delete;
  ASSERT_TRUE(sequence.Post([&] { early_delete.set_value(scheduler.Delete(kBg, first.ID())); }));
  // Releasing the hook lets the completion save finish, after which the posted Delete is served.
  release.Set();
  auto refused = early_delete.get_future();
  ASSERT_EQ(refused.wait_for(kWait), std::future_status::ready);
  auto answer = refused.get();
  ASSERT_FALSE(answer.has_value());
  // The job is already stored as completed, yet this Delete is refused because the run has not
  // reported back.
  EXPECT_EQ(answer.error().text(),
            "pdftranslator: operation is not allowed for this job: cannot delete completed job");

  // The next job starts only once the first run has reported back.
  Job second = submit();
  auto started = fixture.worker()->NextStarted();
  ASSERT_TRUE(started.has_value());
  EXPECT_EQ(started->JobID, second.ID());
  // Once the run has reported back, deleting the completed job succeeds.
  EXPECT_TRUE(
      sequence.Call<void>(kBg, [&] { return scheduler.Delete(kBg, first.ID()); }).has_value());

  // BeginClose runs on the sequence; done() signals when closing has finished, and only then is
  // the sequence stopped.
  ASSERT_TRUE(sequence.Post([&] { scheduler.BeginClose(); }));
  ASSERT_TRUE(scheduler.done().WaitFor(kWait));
  sequence.Stop();
  // The second job, running when close began, is stored back as queued.
  EXPECT_EQ(fixture.Load(second.ID()).Status, Status::kQueued);
}

}  // namespace
}  // namespace velmdoc::pdftranslator
