/*
 * Tests PipelineRunner's building blocks and its Run method. RunCancellation decides which error a
 * stopped run reports, and ApplyProgress merges an engine report into a job. Run is tested against
 * the real JSON store and the fake worker. RunnerTest gives the runner a mutation callback that
 * loads the job, applies the mutation, saves it, re-reads it and appends the stored copy to
 * history_. Each run goes on its own thread through RunAsync; the test then drives the fake worker
 * with NextStarted, Report, WriteFiles and Finish and checks the returned status and the stored
 * job.
 */
#include "pdftranslator/runner.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <future>
#include <mutex>

#include "core/files.h"
#include "pdftranslator/engine_files.h"
#include "unit/pdftranslator/control_fakes.h"

namespace velmdoc::pdftranslator {
namespace {

using testing::ControlFixture;

// The error the fake engine returns once stopped. Tests use it to check that a cancel or close
// error replaces it.
core::Error NetworkError() { return core::Error("dial tcp 127.0.0.1:9: connection refused"); }

// The context's cause outranks the cancel request. A close cause wins even when cancel was
// requested; a request alone gives kErrRunCancelled; a context that ended with no cause counts as
// close.
TEST(RunCancellationTest, CloseWinsOverCancelAndAnyOtherEndCountsAsClose) {
  struct Case {
    const char* name;
    std::optional<core::ErrorKind const*> cause;  // nullopt: context alive
    bool cancel_requested;
    const core::ErrorKind* want;  // nullptr: no error
  };
  const Case cases[] = {
      {"alive", std::nullopt, false, nullptr},
      {"cancel requested", std::nullopt, true, &kErrRunCancelled},
      {"closed with cancel requested", &kErrRunStoppedForClose, true, &kErrRunStoppedForClose},
      {"cancelled stage", &kErrRunCancelled, true, &kErrRunCancelled},
      {"ended without cause", nullptr, false, &kErrRunStoppedForClose},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto ctx = core::Context::WithCancel(core::Context::Background());
    // The outer optional says whether the context ends at all; a null kind inside means it ends
    // with no cause.
    if (c.cause) {
      if (*c.cause) {
        ctx.Cancel(core::Error(**c.cause));
      } else {
        ctx.Cancel();
      }
    }
    // requested plays the role of the cancel signal that Run receives alongside the context.
    core::OneShot requested;
    if (c.cancel_requested) requested.Set();
    auto stop = RunCancellation(ctx, requested);
    // No wanted error means the run should continue, so RunCancellation must return nothing.
    if (!c.want) {
      EXPECT_FALSE(stop.has_value());
      continue;
    }
    ASSERT_TRUE(stop.has_value());
    EXPECT_TRUE(stop->Is(*c.want)) << stop->text();
  }
}

// From the cases: the percent never drops (a report of 40 against a stored 80 keeps 80). A new
// stage moves the status unless the job is cancelling or the stage is "completed". An empty stage
// keeps the old stage, while an empty detail clears it. A finished job is left as it was.
TEST(ApplyProgressTest, KeepsPercentAndCancellingStatus) {
  struct Case {
    const char* name;
    std::string status;
    int stored_percent;
    Progress report;
    std::string want_status;
    std::string want_stage;
    int want_percent;
    std::string want_detail;
  };
  const Case cases[] = {
      {"lower percent is ignored", "translating", 80, testing::Report("translating", 40, "d"),
       "translating", "translating", 80, "d"},
      {"stage moves status", "analyzing", 0, testing::Report("translating", 10), "translating",
       "translating", 10, ""},
      {"cancelling keeps status", "cancelling", 30, testing::Report("rendering", 60, "x"),
       "cancelling", "rendering", 60, "x"},
      {"completed stage changes only the stage", "rendering", 95, testing::Report("completed", 99),
       "rendering", "completed", 99, ""},
      {"empty stage keeps stage, empty detail clears", "translating", 20, testing::Report("", 30),
       "translating", "translating", 30, ""},
      {"finished job is untouched",
       "completed",
       100,
       {.Detail = "late", .Stage = "translating"},
       "completed",
       "completed",
       100,
       "old"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job job;
    // Each job starts with detail "old" and a stage equal to its status, so the last case can show
    // that nothing changed.
    job.Status = *ParseStatus(c.status);
    job.Progress = {.Detail = "old", .Stage = c.status, .Percent = c.stored_percent};
    // ApplyProgress reports success even for the completed job, which it leaves untouched.
    ASSERT_TRUE(ApplyProgress(job, c.report).has_value());
    EXPECT_EQ(StatusName(job.Status), c.want_status);
    EXPECT_EQ(job.Progress.Stage, c.want_stage);
    EXPECT_EQ(job.Progress.Percent, c.want_percent);
    EXPECT_EQ(job.Progress.Detail, c.want_detail);
  }
}

// Runs jobs against the real store; mutations are applied in place as the scheduler would.
class RunnerTest : public ::testing::Test, public ControlFixture {
 protected:
  // The runner receives the store, the fake worker and the credentials, and every job change it
  // makes is routed through Apply.
  RunnerTest()
      : runner_(
            json_store(), worker(), credentials(),
            [this](const std::string& id, JobMutation mutation) { return Apply(id, mutation); }) {}

  // Load, mutate, save and re-read all happen under mu_, so History reads from the test thread
  // never see a half-appended vector. Any failing step returns early and records nothing.
  core::Result<Job> Apply(const std::string& id, const JobMutation& mutation) {
    std::lock_guard lock(mu_);
    const auto ctx = core::Context::Background();
    Job job = TRY(json_store()->Get(ctx, id));
    TRY(mutation(job));
    TRY(json_store()->Save(ctx, job));
    Job stored = TRY(json_store()->Get(ctx, id));
    history_.push_back(stored);
    return stored;
  }

  // Run blocks until the fake worker finishes, so it runs on its own thread and shares ctx_ and
  // cancel_, which the test can trigger.
  std::future<core::Status> RunAsync(const std::string& id) {
    return std::async(std::launch::async, [this, id] { return runner_.Run(ctx_, cancel_, id); });
  }

  std::string DirOf(const std::string& id) {
    // Dereferences without checking, so it may only be called for a job that exists in the store.
    return *json_store()->JobDir(core::Context::Background(), id);
  }

  std::vector<Job> History() {
    std::lock_guard lock(mu_);
    return history_;
  }

  // A cancellable context, so a test can end it with a specific cause, as the close test does.
  core::Context ctx_ = core::Context::WithCancel(core::Context::Background());
  core::OneShot cancel_;
  PipelineRunner runner_;

 private:
  std::mutex mu_;
  std::vector<Job> history_;  // guarded by mu_
};

// A successful run sends the worker a request built from the job, its folder, the credentials and
// the defaults. It then stores completed at 100 percent, a completion time, and one output path
// per requested kind.
TEST_F(RunnerTest, SuccessfulRunSendsTheJobAndStoresCompletedOutputs) {
  Job job = CreateWithStatus("analyzing", {"translated", "bilingual"});
  auto run = RunAsync(job.ID());
  auto request = worker()->NextStarted();
  ASSERT_TRUE(request.has_value());
  EXPECT_EQ(request->JobID, job.ID());
  EXPECT_EQ(request->JobDir, DirOf(job.ID()));
  EXPECT_EQ(request->SourceLanguage, "en");
  EXPECT_EQ(request->TargetLanguage, "zh");
  EXPECT_EQ(request->OutputKinds, (std::vector<std::string>{"translated", "bilingual"}));
  EXPECT_EQ(request->APIKey, "sk-test");
  EXPECT_EQ(request->APIBaseURL, kBaseURL);
  EXPECT_EQ(request->Model, "test-model");
  EXPECT_EQ(request->EngineKind, "PDFMathTranslate-Next");

  // The files are named after each kind plus ".pdf", which are the names the runner maps into
  // OutputPaths.
  worker()->WriteFiles({"translated.pdf", "bilingual.pdf"});
  worker()->Finish();
  auto result = run.get();
  ASSERT_TRUE(result.has_value()) << result.error().text();

  Job stored = Load(job.ID());
  EXPECT_EQ(stored.Status, Status::kCompleted);
  EXPECT_EQ(stored.Progress.Stage, "completed");
  EXPECT_EQ(stored.Progress.Percent, 100);
  EXPECT_FALSE(stored.CompletedAt.IsZero());
  const std::string dir = DirOf(job.ID());
  EXPECT_EQ(stored.OutputPaths,
            (std::map<ResultKind, std::string>{{ResultKind::kTranslated, dir + "/translated.pdf"},
                                               {ResultKind::kBilingual, dir + "/bilingual.pdf"}}));
  // The first change a client sees from the runner is the prepared document.
  auto history = History();
  ASSERT_FALSE(history.empty());
  EXPECT_EQ(history.front().Status, Status::kAnalyzing);
  EXPECT_EQ(history.front().Progress.Detail, "正在准备文档");
}

// A report of 40 after 80 keeps 80 yet takes the new detail. The failed run leaves the stored
// status at translating.
TEST_F(RunnerTest, PercentNeverGoesDownDuringARun) {
  Job job = CreateWithStatus("analyzing");
  auto run = RunAsync(job.ID());
  ASSERT_TRUE(worker()->NextStarted().has_value());
  worker()->Report(testing::Report("translating", 80));
  worker()->Report(testing::Report("translating", 40, "later"));
  // Finishing with an error ends the run, so the stored job can be inspected.
  worker()->Finish(core::Fail(core::Error("pdftranslator: engine: stop here")));
  ASSERT_FALSE(run.get().has_value());
  Job stored = Load(job.ID());
  EXPECT_EQ(stored.Status, Status::kTranslating);
  EXPECT_EQ(stored.Progress.Percent, 80);
  EXPECT_EQ(stored.Progress.Detail, "later");
}

// Each requested kind needs its file. The error names the kind whose file is absent, in either
// order, and the job never becomes completed.
TEST_F(RunnerTest, MissingRequestedOutputNamesItsKind) {
  struct Case {
    std::vector<std::string> kinds;
    std::vector<std::string> written;
    std::string want;
  };
  const Case cases[] = {
      {{"translated", "bilingual"},
       {"translated.pdf"},
       "pdftranslator: engine did not create bilingual result"},
      {{"bilingual", "translated"},
       {"bilingual.pdf"},
       "pdftranslator: engine did not create translated result"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    Job job = CreateWithStatus("analyzing", c.kinds);
    auto run = RunAsync(job.ID());
    ASSERT_TRUE(worker()->NextStarted().has_value());
    worker()->WriteFiles(c.written);
    worker()->Finish();
    auto result = run.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.want);
    EXPECT_NE(Load(job.ID()).Status, Status::kCompleted);
  }
}

TEST_F(RunnerTest, ResultThatIsALinkIsAnUnsafeArtifact) {
  Job job = CreateWithStatus("analyzing", {"bilingual"});
  auto run = RunAsync(job.ID());
  ASSERT_TRUE(worker()->NextStarted().has_value());
  // The link target lives under the fixture root, outside the job folder.
  velmdoc::testing::WriteAll(root() + "/elsewhere.pdf", "x");
  ASSERT_EQ(
      ::symlink((root() + "/elsewhere.pdf").c_str(), (DirOf(job.ID()) + "/bilingual.pdf").c_str()),
      0);
  // A requested output that is a symbolic link fails the run with kErrJobFileNotRegular, which
  // PublicJobError maps to the public code "unsafe_artifact".
  worker()->Finish();
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrJobFileNotRegular)) << result.error().text();
  EXPECT_EQ(PublicJobError(result.error()).Code, "unsafe_artifact");
}

// The engine is called only when the key and base URL are both non-blank and any recorded provider
// matches the current base URL. Otherwise the run fails with a user-facing message and the
// worker's call count does not change.
TEST_F(RunnerTest, CredentialsAndServiceDecideWhetherTheEngineIsCalled) {
  struct Case {
    const char* name;
    std::optional<EngineCredentials> credentials;  // nullopt: no provider installed
    std::string recorded_provider_url;             // empty: job records no provider
    std::string want_error;                        // empty: the engine is called
  };
  const EngineCredentials good{.APIKey = "sk-test", .BaseURL = kBaseURL, .Model = "m"};
  // Whitespace-only values count as blank. A recorded URL that differs only by a trailing "/ "
  // still matches kBaseURL.
  const Case cases[] = {
      {"no provider", std::nullopt, "", "翻译模型未配置，请在设置 → 模型与服务中检查"},
      {"blank key", EngineCredentials{.APIKey = "  ", .BaseURL = kBaseURL, .Model = ""}, "",
       "翻译模型未配置，请在设置 → 模型与服务中检查"},
      {"blank base URL", EngineCredentials{.APIKey = "k", .BaseURL = "\t", .Model = ""}, "",
       "翻译模型未配置，请在设置 → 模型与服务中检查"},
      {"service changed", good, "https://custom.example/v1",
       "翻译服务已变更，请重新提交任务，或切回创建此任务时的服务后重试"},
      {"same service, other spelling", good, std::string(kBaseURL) + "/ ", ""},
      {"no recorded service", good, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Passing nullopt leaves no credentials provider installed.
    SetCredentials(c.credentials);
    Job job = CreateWithStatus("analyzing");
    EngineOptions options;
    // The provider id is recorded only when the case has a URL; otherwise the job records none.
    if (!c.recorded_provider_url.empty()) options.ProviderID = ProviderID(c.recorded_provider_url);
    // Writes the job's engine options into its folder, where the runner reads them back.
    ASSERT_TRUE(WriteEngineArtifacts(DirOf(job.ID()), options).has_value());
    // The count taken beforehand proves that a refused run never reached the worker.
    const int calls_before = worker()->Calls();
    auto run = RunAsync(job.ID());
    if (c.want_error.empty()) {
      ASSERT_TRUE(worker()->NextStarted().has_value());
      worker()->WriteFiles({"translated.pdf"});
      worker()->Finish();
      auto result = run.get();
      EXPECT_TRUE(result.has_value()) << result.error().text();
      continue;
    }
    // In refused cases the run returns without the test driving the worker at all.
    auto result = run.get();
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error().text(), c.want_error);
    EXPECT_EQ(worker()->Calls(), calls_before);
  }
}

// Options stored with the job override the model and the engine kind. Once engine.json is removed,
// the credentials' model and the default engine kind apply.
TEST_F(RunnerTest, JobOptionsChooseModelAndEngineAndMissingOptionsUseDefaults) {
  Job with_options = CreateWithStatus("analyzing");
  EngineOptions options;
  options.Kind = "PDFMathTranslate";
  options.Model = "job-model";
  ASSERT_TRUE(WriteEngineArtifacts(DirOf(with_options.ID()), options).has_value());
  Job without_options = CreateWithStatus("analyzing");
  // Removing engine.json leaves this job with no stored options.
  ASSERT_EQ(::unlink((DirOf(without_options.ID()) + "/engine.json").c_str()), 0);

  struct Case {
    std::string id;
    std::string model;
    std::string engine;
  };
  const Case cases[] = {{with_options.ID(), "job-model", "PDFMathTranslate"},
                        {without_options.ID(), "test-model", "PDFMathTranslate-Next"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.engine);
    auto run = RunAsync(c.id);
    auto request = worker()->NextStarted();
    ASSERT_TRUE(request.has_value());
    EXPECT_EQ(request->Model, c.model);
    EXPECT_EQ(request->EngineKind, c.engine);
    worker()->WriteFiles({"translated.pdf"});
    worker()->Finish();
    EXPECT_TRUE(run.get().has_value());
  }
}

// Run accepts only a job already in analyzing; a queued job is refused before any worker call.
TEST_F(RunnerTest, RefusesAJobThatIsNotAnalyzing) {
  Job job = CreateWithStatus("queued");
  auto result = RunAsync(job.ID()).get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "pdftranslator: expected analyzing job, got queued");
  EXPECT_EQ(worker()->Calls(), 0);
}

// If cancel_ is raised during the engine call and the engine then fails with its own network
// error, Run reports kErrRunCancelled instead.
TEST_F(RunnerTest, EngineFailureAfterACancelRequestIsACancel) {
  Job job = CreateWithStatus("analyzing");
  worker()->SetCancelledResult(NetworkError());
  auto run = RunAsync(job.ID());
  ASSERT_TRUE(worker()->NextStarted().has_value());
  worker()->Report(testing::Report("translating", 10));
  // Only the signal is raised, as the scheduler does while translating.
  cancel_.Set();
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrRunCancelled)) << result.error().text();
}

// With no cancel signal, the engine's error comes back with its text unchanged.
TEST_F(RunnerTest, EngineFailureWithoutCancellationIsReturnedAsIs) {
  Job job = CreateWithStatus("analyzing");
  auto run = RunAsync(job.ID());
  ASSERT_TRUE(worker()->NextStarted().has_value());
  worker()->Finish(core::Fail(core::Error("pdftranslator: engine: out of memory")));
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().text(), "pdftranslator: engine: out of memory");
}

// Ending ctx_ with the close cause before raising cancel_ makes Run report kErrRunStoppedForClose,
// although the signal is the same one a cancel uses.
TEST_F(RunnerTest, CloseDuringTheEngineCallStopsForClose) {
  Job job = CreateWithStatus("analyzing");
  worker()->SetCancelledResult(NetworkError());
  auto run = RunAsync(job.ID());
  ASSERT_TRUE(worker()->NextStarted().has_value());
  // As the scheduler closes: the cause first, then the signal.
  ctx_.Cancel(core::Error(kErrRunStoppedForClose));
  cancel_.Set();
  auto result = run.get();
  ASSERT_FALSE(result.has_value());
  EXPECT_TRUE(result.error().Is(kErrRunStoppedForClose)) << result.error().text();
}

}  // namespace
}  // namespace velmdoc::pdftranslator
