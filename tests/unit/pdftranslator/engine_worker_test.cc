// The engine worker against the fake engine, run as a real child process on 127.0.0.1.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "core/files.h"
#include "pdftranslator/engine.h"
#include "pdftranslator/engine_dual.h"
#include "pdftranslator/engine_files.h"
#include "pdftranslator/engine_pipeline.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::pdftranslator {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Engine binary under VELMDOC_FAKES_DIR. Its behaviour is set by the JSON control file passed with
// --control, and it logs one JSON line per event to the control path plus ".events".
constexpr char kFakeEngine[] = VELMDOC_FAKES_DIR "/fake_engine";
// API key used in the tests, which check that it travels only in request bodies and never in the
// engine's environment.
constexpr char kSecret[] = "sk-test-secret-4711";

// True once `pid` has exited (waits on a pidfd, bounded).
bool ProcessGone(int pid) {
  // pidfd_open is reached through syscall. ESRCH means the process no longer exists; any other
  // failure counts as not gone.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  // A pidfd becomes readable when its process exits. The wait is bounded at 10'000 ms, so a
  // process that keeps running yields false after ten seconds.
  int r = ::poll(&p, 1, 10'000);
  ::close(fd);
  // poll returns 1 only when the pidfd became readable; 0 on timeout and -1 on error both read as
  // still running.
  return r == 1;
}

EngineTimings FastPolling() {
  EngineTimings t;
  // Progress is polled every 50 ms so that tests see reports quickly; all other timings keep their
  // defaults.
  t.progress_poll = 50ms;
  return t;
}

// Another program answering 200 to anything on `port`, bound with cpp-httplib's
// SO_REUSEPORT so that it can share the port with an engine; counts what reached it.
class ForeignListener {
 public:
  explicit ForeignListener(int port) {
    // The pre-routing handler answers before any route is matched, so a request to any path is
    // counted.
    server_.set_pre_routing_handler([this](const httplib::Request&, httplib::Response& res) {
      ++requests_;
      res.status = 200;
      return httplib::Server::HandlerResponse::Handled;
    });
    // With at most one request per connection, each request arrives on its own connection and is
    // counted once.
    server_.set_keep_alive_max_count(1);
    // If binding fails, no serving thread is started, and listening() reports false so the test
    // can assert on it.
    listening_ = server_.bind_to_port("127.0.0.1", port);
    // listen_after_bind blocks until stop(), so it runs on its own thread.
    if (listening_) serving_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~ForeignListener() { Stop(); }
  bool listening() const { return listening_; }
  // Stops serving and returns the number of requests it received.
  int Stop() {
    server_.stop();
    // Joining after stop() means no handler is still running, so the count returned next is final.
    if (serving_.joinable()) serving_.join();
    return requests_.load();
  }

 private:
  httplib::Server server_;
  // Atomic because the server's threads increment it while the test thread reads it.
  std::atomic<int> requests_{0};
  bool listening_ = false;
  std::thread serving_;
};

class EngineWorkerTest : public ::testing::Test {
 protected:
  // Overwrites the control file. Tests call this again between runs on an engine that is already
  // running to change how its next request is answered.
  void SetControl(const json& control) { testing::WriteAll(control_, control.dump()); }

  // Reads control path plus ".events" from the start on every call, so the result covers every
  // engine launched during the test, restarts included.
  std::vector<json> Events(const std::string& kind) const {
    std::vector<json> out;
    std::ifstream in(control_ + ".events");
    std::string line;
    while (std::getline(in, line)) {
      // Parsing with exceptions off turns a broken line into a discarded value that is_object
      // rejects, instead of throwing.
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == kind) out.push_back(j);
    }
    return out;
  }

  EngineServiceOptions Options(EngineTimings timings = FastPolling()) const {
    EngineServiceOptions o;
    o.Kind = std::string(kEngineKindNext);
    o.BinaryPath = kFakeEngine;
    // Every engine launched from these options, restarts included, reads the same control file.
    o.args = {"--control", control_};
    o.Port = testing::FreeLoopbackPort();
    o.APIKey = kSecret;
    o.APIBaseURL = "http://127.0.0.1:9/v1";
    o.Model = "launch-model";
    // The data directory lies under the temporary home; the launch test expects the engine's log
    // and cache paths below it.
    o.DataDir = home_.Join(".velmdoc");
    o.Timings = timings;
    return o;
  }

  std::unique_ptr<EngineHTTPWorker> Start(EngineTimings timings = FastPolling()) {
    auto worker = StartEngineService(core::Context::Background(), Options(timings));
    // A failed start is recorded as a non-fatal failure and yields nullptr, so callers follow with
    // ASSERT_NE.
    EXPECT_TRUE(worker.has_value()) << worker.error().text();
    return worker ? std::move(*worker) : nullptr;
  }

  // A job directory as the store leaves it: source.pdf and engine.json.
  std::string MakeJob(const std::string& id, const std::string& kind = "") {
    std::string dir = dirs_.Join("jobs/" + id);
    EXPECT_TRUE(core::MakeDirs(dir, 0700));
    testing::WriteAll(dir + "/source.pdf", "%PDF-1.4\n%%EOF\n");
    EngineOptions options;
    // An empty kind is normalized to the default kind before it is written.
    options.Kind = kind;
    // QPS 7 and this model name differ from the default qps of 20 and from the launch option
    // "launch-model", so a test can tell that a value came from engine.json.
    options.QPS = 7;
    options.Model = "engine-json-model";
    EXPECT_TRUE(WriteEngineArtifacts(dir, options.Normalized()));
    return dir;
  }

  FullPipelineRequest Request(const std::string& id, const std::string& dir) const {
    FullPipelineRequest r;
    r.JobID = id;
    r.JobDir = dir;
    r.SourceLanguage = "en";
    r.TargetLanguage = "zh";
    r.OutputKinds = {std::string(kResultTranslated), std::string(kResultBilingual)};
    r.APIKey = kSecret;
    r.APIBaseURL = "http://127.0.0.1:9/v1";
    // The options are read back from engine.json on disk, not taken from MakeJob.
    r.Options = ReadEngineOptions(dir);  // as the runner passes them on
    return r;
  }

  testing::TempHome home_;
  testing::TempDir dirs_;
  std::string control_ = dirs_.Join("control.json");
};

TEST_F(EngineWorkerTest, LaunchesWithItsEnvironmentAndSendsCredentialsOnlyInTheRequest) {
  // With requireEngineSecret, a request that lacks the launch secret is logged as a "refused"
  // event, which the test checks for.
  SetControl({{"secret", kSecret}, {"requireEngineSecret", true}});
  auto worker = Start();
  ASSERT_NE(worker, nullptr);
  const std::string dir = MakeJob("job-1");
  std::vector<Progress> reports;
  auto st = worker->RunFull(core::Context::Background(), Request("job-1", dir),
                            [&](const Progress& p) { reports.push_back(p); });
  ASSERT_TRUE(st) << st.error().text();

  auto starts = Events("start");
  ASSERT_EQ(starts.size(), 1u);
  const json& env = starts[0]["env"];
  EXPECT_EQ(env["VELMDOC_ENGINE_HOST"], "127.0.0.1");
  // substr(17) skips the 17 characters of the scheme, the loopback host and its colon, leaving the
  // port, which is compared with the port in the engine's environment.
  EXPECT_EQ(env["VELMDOC_ENGINE_PORT"], std::to_string(std::stoi(worker->BaseURL().substr(17))));
  EXPECT_EQ(env["VELMDOC_ENGINE_KIND"], "PDFMathTranslate-Next");
  EXPECT_EQ(env["VELMDOC_ENGINE_PARENT_PID"], std::to_string(::getpid()));
  EXPECT_EQ(env["VELMDOC_ENGINE_LOG"], home_.Join(".velmdoc/logs/engine.log"));
  EXPECT_EQ(env["VELMDOC_BABELDOC_CACHE"], home_.Join(".velmdoc/cache/babeldoc"));
  EXPECT_FALSE(starts[0]["sawSecret"].get<bool>()) << "the API key leaked into the environment";
  // The per-launch secret in the environment is 64 characters long and differs from kSecret, which
  // sawSecret shows is absent.
  EXPECT_EQ(env["VELMDOC_ENGINE_SECRET"].get<std::string>().size(), 64u);
  EXPECT_TRUE(Events("refused").empty()) << "a request went out without the launch secret";

  auto translates = Events("translate");
  ASSERT_EQ(translates.size(), 1u);
  const json& body = translates[0]["body"];
  EXPECT_EQ(body["jobId"], "job-1");
  EXPECT_EQ(body["jobDir"], dir);
  EXPECT_EQ(body["apiKey"], kSecret);
  EXPECT_EQ(body["apiBaseURL"], "http://127.0.0.1:9/v1");
  // The request sets no model, so the one in engine.json is sent, not the launch option's model.
  EXPECT_EQ(body["model"], "engine-json-model");  // the request named none
  EXPECT_EQ(body["engineKind"], "PDFMathTranslate-Next");
  EXPECT_EQ(body["outputKinds"], json::array({"translated", "bilingual"}));
  EXPECT_EQ(body["qps"], 7);
  EXPECT_EQ(body["sourceLanguage"], "en");
  EXPECT_EQ(body["targetLanguage"], "zh");

  ASSERT_GE(reports.size(), 2u);
  // The first report comes before any engine progress, and the last is rendering at 95, so the
  // relay never reports 100.
  EXPECT_EQ(reports.front(), (Progress{"正在准备引擎与文档", "analyzing", 0}));
  EXPECT_EQ(reports.back(), (Progress{"", "rendering", 95}));
  EXPECT_TRUE(core::IsRegularFile(dir + "/translated.pdf"));
  EXPECT_TRUE(core::IsRegularFile(dir + "/bilingual.pdf"));
  // A non-zero OwnedPid means the engine is still running after a successful run.
  EXPECT_NE(worker->OwnedPid(), 0) << "a successful run keeps its engine";
}

// A program that listens on the engine's port first (here with SO_REUSEPORT, so that our
// engine can bind beside it and share the connections) must receive nothing at all.
TEST_F(EngineWorkerTest, ForeignListenerOnTheEnginePortGetsNothing) {
  SetControl({{"secret", kSecret}});
  EngineTimings timings = FastPolling();
  // A short readiness deadline lets the refused start end within two seconds.
  timings.ready_timeout = 2s;
  EngineServiceOptions options = Options(timings);
  // The foreign listener binds first, on the very port the engine is given.
  ForeignListener foreign(options.Port);
  ASSERT_TRUE(foreign.listening());

  auto worker = StartEngineService(core::Context::Background(), options);
  // A count of 0 shows that no request, readiness checks included, reached the foreign listener;
  // the start still fails.
  EXPECT_EQ(foreign.Stop(), 0);
  EXPECT_FALSE(worker.has_value());
}

// A program that joins the port of a running engine (SO_REUSEPORT shares the connections)
// gets nothing: the next job starts a new engine on a fresh port and runs there.
TEST_F(EngineWorkerTest, ListenerJoiningTheEnginePortGetsNothingAndTheJobMovesOn) {
  SetControl({{"secret", kSecret}});
  EngineServiceOptions options = Options();
  // Port 0: the engine's port is then taken from BaseURL rather than from the options.
  options.Port = 0;
  auto started = StartEngineService(core::Context::Background(), options);
  ASSERT_TRUE(started.has_value()) << started.error().text();
  auto& worker = *started;
  const std::string first_url = worker->BaseURL();
  const int first_pid = worker->OwnedPid();

  // The listener joins only after the engine is up and serving on that port.
  ForeignListener foreign(std::stoi(first_url.substr(17)));
  ASSERT_TRUE(foreign.listening());

  const std::string dir = MakeJob("job-f");
  auto st = worker->RunFull(core::Context::Background(), Request("job-f", dir), nullptr);
  EXPECT_EQ(foreign.Stop(), 0);
  ASSERT_TRUE(st) << st.error().text();
  // The run finished on a different port, and the engine that shared its port is checked to have
  // exited.
  EXPECT_NE(worker->BaseURL(), first_url);
  EXPECT_TRUE(ProcessGone(first_pid)) << "the engine beside the foreign listener was left running";
  auto starts = Events("start");
  // Two starts: the first engine and the one that replaced it.
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[1]["env"]["VELMDOC_ENGINE_PORT"], worker->BaseURL().substr(17));
  EXPECT_EQ(Events("translate").size(), 1u);
}

TEST_F(EngineWorkerTest, EngineAnswersDecideTheOutcomeAndFailuresResetTheEngine) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    // Expected error text; nullptr expects success.
    const char* error;  // nullptr: success
  };
  // A 200 answer with a non-blank error fails; ok false without an error succeeds; a non-JSON or
  // blank error falls back to the status and the raw body; a blank error under 200 keeps the blank
  // after the prefix.
  const Case cases[] = {
      {"500 with JSON error", 500, R"({"error":"模型额度不足"})", "模型额度不足"},
      {"200 with JSON error", 200, R"({"ok":false,"error":"bad pdf"})", "bad pdf"},
      {"500 plain body", 500, "engine crashed",
       "pdftranslator: engine translate status 500: engine crashed"},
      {"502 blank error", 502, R"({"error":"  "})",
       R"(pdftranslator: engine translate status 502: {"error":"  "})"},
      {"ok false without error", 200, R"({"ok":false})", nullptr},
      {"ok true", 200, R"({"ok":true})", nullptr},
      {"ok false blank error", 200, R"({"ok":false,"error":" "})", "pdftranslator: engine:  "},
  };
  auto worker = Start();
  ASSERT_NE(worker, nullptr);
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetControl({{"status", c.status}, {"body", c.body}});
    // This is 0 when the previous case failed and stopped the engine; RunFull then starts a new
    // one.
    const int pid_before = worker->OwnedPid();
    const std::string id = "job-" + std::to_string(++job);
    auto st = worker->RunFull(core::Context::Background(), Request(id, MakeJob(id)), nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
    // Every failing case must clear the owned pid.
    EXPECT_EQ(worker->OwnedPid(), 0) << "a failed run must not leave its engine running";
    // There is nothing to check when the previous case had already stopped its engine.
    if (pid_before != 0) {
      EXPECT_TRUE(ProcessGone(pid_before));
    }
  }
  // Every failure restarted the engine for the next job.
  EXPECT_EQ(Events("start").size(), 1u + 4u);
  // No status is set here, only a body that is not JSON, which fails with the decode prefix.
  SetControl({{"body", "not json"}});
  auto st =
      worker->RunFull(core::Context::Background(), Request("job-x", MakeJob("job-x")), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text().rfind("pdftranslator: engine decode: ", 0), 0u) << st.error().text();
}

TEST_F(EngineWorkerTest, ProgressFileIsRelayedWithUnknownStagesMapped) {
  // Stage "ocr" is unknown and percent 120 is out of range, so the relay shows the detail with
  // stage translating at 99.
  SetControl(
      {{"progress", json::array({{{"stage", "ocr"}, {"percent", 120}, {"detail", "第 3 页"}}})},
       {"waitForRelease", true}});
  auto worker = Start();
  ASSERT_NE(worker, nullptr);
  const std::string dir = MakeJob("job-p");
  bool seen = false;
  // The deadline makes a missed release fail the test instead of hanging it.
  auto ctx = core::Context::WithTimeout(core::Context::Background(), 30s);
  auto st = worker->RunFull(ctx, Request("job-p", dir), [&](const Progress& p) {
    if (p == Progress{"第 3 页", "translating", 99} && !seen) {
      seen = true;
      // Written once, on the first matching report, so the engine finishes only after the relayed
      // progress has been seen.
      testing::WriteAll(dir + "/release-0", "");  // lets the engine finish
    }
  });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(seen);
}

TEST(EngineProgressFileTest, StagesAndPercentsAreNormalized) {
  struct Case {
    const char* name;
    const char* file;  // nullptr: no file
    // std::nullopt: no progress is read from the file.
    std::optional<Progress> want;
  };
  // Percent is clamped to 0..99, so 100 and 120 become 99 and -5 becomes 0. Stage is trimmed; an
  // unknown or missing stage becomes translating while "completed" is kept. A field of the wrong
  // type rejects the whole file.
  const Case cases[] = {
      {"unknown stage and over 100", R"({"stage":"ocr","percent":120,"detail":"d"})",
       Progress{"d", "translating", 99}},
      {"known stage trimmed, negative", R"({"stage":" rendering ","percent":-5})",
       Progress{"", "rendering", 0}},
      {"completed kept, 100 capped", R"({"stage":"completed","percent":100})",
       Progress{"", "completed", 99}},
      {"empty object", "{}", Progress{"", "translating", 0}},
      {"wrong type", R"({"stage":"analyzing","percent":"50"})", std::nullopt},
      {"not JSON", "{", std::nullopt},
      {"missing", nullptr, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    if (c.file != nullptr) testing::WriteAll(dir.Join("progress.json"), c.file);
    EXPECT_EQ(ReadEngineProgressFile(dir.path()), c.want);
  }
}

TEST_F(EngineWorkerTest, EngineIgnoringCancelIsTreeKilledAndNextJobGetsAFreshEngine) {
  // The engine ignores cancel requests, starts a child of its own, and stays busy until released,
  // so only a kill of the whole process tree can end it.
  SetControl({{"ignoreCancel", true},
              {"spawnChild", true},
              {"waitForRelease", true},
              {"progress", json::array({{{"stage", "translating"}, {"percent", 10}}})}});
  auto worker = Start();  // default stop timings: cancel every 200 ms, kill after 2 s
  ASSERT_NE(worker, nullptr);
  const int first_pid = worker->OwnedPid();
  // The grandchild logs its pid when it starts, so it can be checked after the tree kill.
  auto grandchildren = Events("grandchild");
  ASSERT_EQ(grandchildren.size(), 1u);
  const int grandchild = grandchildren[0]["pid"];

  auto ctx = core::Context::WithCancel(core::Context::Background());
  bool stopping_reported = false;
  auto st = worker->RunFull(ctx, Request("job-a", MakeJob("job-a")), [&](const Progress& p) {
    // Cancelling at the engine's own 10 percent report lands the cancel while the engine is
    // working.
    if (p.Stage == "translating" && p.Percent == 10) ctx.Cancel();  // the engine is working
    if (p.Detail == "正在停止翻译，清理完成后即可重新翻译") stopping_reported = true;
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kErrCanceled)) << st.error().text();
  EXPECT_TRUE(stopping_reported);
  // A cancel event shows the cancel request reached the engine before it was killed.
  EXPECT_FALSE(Events("cancel").empty());
  EXPECT_TRUE(ProcessGone(first_pid));
  EXPECT_TRUE(ProcessGone(grandchild)) << "the engine's child survived the tree kill";
  EXPECT_EQ(worker->OwnedPid(), 0);

  // An empty control lets the next job finish normally.
  SetControl({});
  auto next =
      worker->RunFull(core::Context::Background(), Request("job-b", MakeJob("job-b")), nullptr);
  ASSERT_TRUE(next) << next.error().text();
  auto starts = Events("start");
  ASSERT_EQ(starts.size(), 2u);
  // The second start has a new pid, and the worker now owns that process.
  EXPECT_NE(starts[1]["pid"], starts[0]["pid"]);
  EXPECT_EQ(worker->OwnedPid(), starts[1]["pid"].get<int>());
}

TEST_F(EngineWorkerTest, EngineThatCancelsStopsTheRunBeforeTheKill) {
  SetControl({{"waitForRelease", true},
              {"progress", json::array({{{"stage", "translating"}, {"percent", 10}}})}});
  auto worker = Start();
  ASSERT_NE(worker, nullptr);
  auto ctx = core::Context::WithCancel(core::Context::Background());
  // Here the engine honours the cancel, so the run ends as canceled without needing the kill.
  auto st = worker->RunFull(ctx, Request("job-c", MakeJob("job-c")), [&](const Progress& p) {
    if (p.Percent == 10) ctx.Cancel();
  });
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(core::kErrCanceled)) << st.error().text();
  // The engine answered, and the run still leaves no engine behind.
  EXPECT_EQ(worker->OwnedPid(), 0);
}

TEST_F(EngineWorkerTest, EngineExitingDuringStartupFailsAtOnce) {
  // The engine exits before it becomes ready; the start fails with this exact text instead of
  // waiting out the readiness deadline.
  SetControl({{"startup", "exit"}});
  auto worker = StartEngineService(core::Context::Background(), Options());
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().text(), "pdftranslator: engine exited during startup");
}

TEST_F(EngineWorkerTest, EngineThatNeverBecomesReadyIsStopped) {
  // A health status of 503 keeps the engine from ever counting as ready, so the start waits until
  // ready_timeout.
  SetControl({{"healthStatus", 503}});
  EngineTimings timings = FastPolling();
  // Long enough for a loaded machine to start the fake and let it record its start.
  timings.ready_timeout = 2s;
  auto worker = StartEngineService(core::Context::Background(), Options(timings));
  ASSERT_FALSE(worker);
  EXPECT_EQ(worker.error().text(),
            "pdftranslator: engine did not become ready: context deadline exceeded");
  // The error wraps kErrDeadlineExceeded, and the launched process is checked to have been
  // stopped.
  EXPECT_TRUE(worker.error().Is(core::kErrDeadlineExceeded));
  auto starts = Events("start");
  ASSERT_EQ(starts.size(), 1u);
  EXPECT_TRUE(ProcessGone(starts[0]["pid"].get<int>()));
}

TEST_F(EngineWorkerTest, LaunchFailuresAreNamed) {
  EngineServiceOptions no_paths = Options();
  // With no binary path, the start fails with this text.
  no_paths.BinaryPath.clear();
  auto a = StartEngineService(core::Context::Background(), no_paths);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().text(),
            "pdftranslator: binary or python/script path required for engine service");

  EngineServiceOptions missing = Options();
  // With a path that does not exist, the start fails with the "start engine" prefix.
  missing.BinaryPath = dirs_.Join("no-such-engine");
  auto b = StartEngineService(core::Context::Background(), missing);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().text().rfind("pdftranslator: start engine: ", 0), 0u) << b.error().text();
}

TEST_F(EngineWorkerTest, StopEndsTheEngineForGood) {
  SetControl({});
  auto worker = Start();
  ASSERT_NE(worker, nullptr);
  const int pid = worker->OwnedPid();
  ASSERT_TRUE(worker->Stop());
  EXPECT_TRUE(ProcessGone(pid));
  // After Stop, RunFull refuses with "closed" instead of launching a new engine.
  auto st =
      worker->RunFull(core::Context::Background(), Request("job-s", MakeJob("job-s")), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "pdftranslator: engine service is closed");
}

TEST_F(EngineWorkerTest, DualWorkerRoutesByRecordedKind) {
  SetControl({});
  auto started = Start();
  ASSERT_NE(started, nullptr);
  // The cases show the first slot serving kEngineKindNext and the third the built-in kind;
  // only_next fills only the first slot, only_built_in only the third, and none fills none.
  DualEngineWorker only_next(std::move(started), nullptr);
  DualEngineWorker none(nullptr, nullptr);
  auto second = Start();
  ASSERT_NE(second, nullptr);
  DualEngineWorker only_built_in(nullptr, nullptr, std::move(second));

  struct Case {
    const char* name;
    DualEngineWorker* dual;
    std::string request_kind;
    std::string recorded_kind;  // in engine.json
    const char* error;          // nullptr: success
  };
  // A requested kind overrides the one in engine.json. An unknown kind runs on the first slot when
  // it is filled and is reported as unknown when nothing is. A request for kEngineKindNext runs on
  // the built-in engine when only that one exists.
  const Case cases[] = {
      {"classic requested, only next", &only_next, "PDFMathTranslate", "",
       "pdftranslator: PDFMathTranslate engine not started"},
      {"classic recorded, only next", &only_next, "", "PDFMathTranslate",
       "pdftranslator: PDFMathTranslate engine not started"},
      {"next recorded", &only_next, "", "PDFMathTranslate-Next", nullptr},
      {"unknown kind goes to next", &only_next, "Other", "", nullptr},
      {"nothing started", &none, "", "", "pdftranslator: PDFMathTranslate-Next engine not started"},
      {"unknown kind, nothing started", &none, "Other", "",
       "pdftranslator: unknown engine kind \"Other\""},
      {"built-in requested, only next", &only_next, "velmdoc-engine", "",
       "pdftranslator: velmdoc-engine engine not started"},
      {"built-in recorded", &only_built_in, "", "velmdoc-engine", nullptr},
      {"next runs on the built-in engine", &only_built_in, "PDFMathTranslate-Next", "", nullptr},
      {"classic requested, only built-in", &only_built_in, "PDFMathTranslate", "",
       "pdftranslator: PDFMathTranslate engine not started"},
  };
  int job = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = "dual-" + std::to_string(++job);
    FullPipelineRequest r = Request(id, MakeJob(id, c.recorded_kind));
    r.EngineKind = c.request_kind;
    auto st = c.dual->RunFull(core::Context::Background(), r, nullptr);
    if (c.error == nullptr) {
      EXPECT_TRUE(st) << st.error().text();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().text(), c.error);
    }
  }
  // Health succeeds when a slot holds a worker; with none it fails with "no engine process".
  EXPECT_TRUE(only_next.Health(core::Context::Background()));
  auto health = none.Health(core::Context::Background());
  ASSERT_FALSE(health);
  EXPECT_EQ(health.error().text(), "pdftranslator: no engine process");
}

}  // namespace
}  // namespace velmdoc::pdftranslator
