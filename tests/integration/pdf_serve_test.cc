// PDF translation driven the way a local user's program drives it: the real executable in
// browser mode with HOME in a temp folder and the fake engine as its translation engine, reached
// through the loopback API's discovery file and through the browser-mode bridge.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "config/config.h"
#include "core/files.h"
#include "integration/pdf_serve_client.h"
#include "platform/process.h"
#include "support/serve_line.h"
#include "support/temp_dir.h"

namespace velmdoc {
namespace {

using testing::PollUntil;
using testing::ReadIfPresent;
using testing::ReadLine;

using namespace std::chrono_literals;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Generous: the engine's start-up and each job are much slower under the sanitizers.
constexpr auto kStartBound = 180s;
// Bounds each WaitJob, that is, one job reaching one status.
constexpr auto kJobBound = 120s;

// Appended to the discovery port's base URL, so API paths below start at "/jobs", "/events" and
// "/health".
constexpr char kApiPrefix[] = "/local/pdfmathtranslate";
// The API stream names job updates "job", while the bridge stream uses its own name below; WaitJob
// is given whichever stream it waits on.
constexpr char kJobEvent[] = "job";
constexpr char kBridgeJobEvent[] = "pdfmathtranslate:job-update";
// These model settings are saved to the config in SetUp, and the tests expect them verbatim in the
// fake engine's translate request.
constexpr char kModelBaseURL[] = "http://127.0.0.1:9/v1";
constexpr char kModelKey[] = "sk-test-translation-key";
constexpr char kModel[] = "test-model";

// True once process `pid` (not a child of ours) has ended.
bool WaitGone(int pid, Clock::duration bound) {
  // A pidfd allows waiting on a process that is not our child, which waitpid cannot do. The
  // descriptor becomes readable when the process ends.
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  // ESRCH means no such process exists, so it has already gone. Any other failure is reported as
  // not gone.
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
  // A poll timeout returns 0 and an error returns -1; both count as still running.
  bool gone = ::poll(&p, 1, ms) > 0;
  ::close(fd);
  return gone;
}

// Non-throwing parse: a bad or empty body gives a discarded value, which fails every is_object and
// is_array check below.
json Parse(const std::string& body) { return json::parse(body, nullptr, false); }

// The latest event about job `id`, or null.
json LatestOf(const std::vector<testing::StreamEvent>& events, const std::string& name,
              const std::string& id) {
  // Every event is scanned and the last match wins. When nothing matches, the result stays null,
  // which dumps as "null" in failure messages.
  json latest;
  for (const auto& e : events) {
    if (e.name == name && e.data.is_object() && e.data.value("id", "") == id) latest = e.data;
  }
  return latest;
}

bool Lists(const json& jobs, const std::string& id) {
  // A body that did not parse to an array, such as an error object, lists nothing.
  if (!jobs.is_array()) return false;
  return std::any_of(jobs.begin(), jobs.end(), [&](const json& j) { return j["id"] == id; });
}

// Another program listening on `port` beside its owner, sharing its connections as
// SO_REUSEPORT allows; counts the connections it was given.
class SharingListener {
 public:
  // The bind succeeds only when the port's current owner also set SO_REUSEPORT. The kernel then
  // spreads new connections over both sockets, so any connection the instance makes to the engine
  // port may land here.
  explicit SharingListener(int port) {
    // Non-blocking, so Accepted can drain the backlog without waiting.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int yes = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(static_cast<std::uint16_t>(port));
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // True only when both bind and listen succeed; the test asserts on this before relying on the
    // count.
    listening_ =
        ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)) == 0 && ::listen(fd_, 64) == 0;
  }
  ~SharingListener() { ::close(fd_); }
  bool listening() const { return listening_; }
  int Accepted() {
    int n = 0;
    // Accepts until accept4 fails; on this non-blocking socket an empty backlog fails at once.
    // Each connection is closed unread and counted.
    for (int c; (c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC)) >= 0; ++n) ::close(c);
    return n;
  }

 private:
  int fd_ = -1;
  bool listening_ = false;
};

class PdfServeTest : public ::testing::Test {
 protected:
  // Binding before the listen thread starts makes the port known here, ahead of writing it into
  // the config.
  void SetUp() override {
    // Everything the app asks of its gateway (resource manifests, updates) stays on loopback.
    gateway_port_ = gateway_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks until gateway_.stop() in TearDown, which lets this thread be
    // joined.
    gateway_thread_ = std::thread([this] { gateway_.listen_after_bind(); });

    config::Config cfg = config::DefaultConfig();
    cfg.APIBaseURL = "http://127.0.0.1:" + std::to_string(gateway_port_) + "/";
    cfg.TranslationCustom = true;
    cfg.TranslationBaseURL = kModelBaseURL;
    cfg.TranslationAPIKey = kModelKey;
    cfg.TranslationModel = kModel;
    cfg.TranslationModels = {kModel};
    cfg.PdfTranslatorOutputKind = "bilingual";
    // Saved before any instance starts, so StartServe's process reads these settings.
    ASSERT_TRUE(config::Save(cfg));
    // Each test starts from an empty control object; tests overwrite it to change how the fake
    // engine answers.
    SetControl(json::object());
  }

  void TearDown() override {
    // Logs are printed before anything is killed, while the files still hold the failing run's
    // output.
    if (HasFailure()) PrintLogs();
    // serve_ is empty when a test failed before StartServe. An empty Status() means the process
    // has not been reaped, so only a still-running instance is killed.
    if (serve_ && serve_->Started() && !serve_->Status()) {
      serve_->Kill();
      (void)serve_->Wait(30s);
    }
    // Runs after the instance is gone and also catches engines left by an instance killed earlier
    // in the test.
    KillEngines();
    gateway_.stop();
    gateway_thread_.join();
  }

  // Starts `velmdoc --serve` and returns once the loopback API serves jobs.
  void StartServe() {
    // emplace replaces any earlier process, so a test can start a second instance after stopping
    // or killing the first.
    serve_.emplace(platform::Command(VELMDOC_BINARY, {"--serve"}));
    serve_->options().env = ServeEnvironment();
    serve_->options().std_out = platform::Stdio::Pipe();
    // Appending keeps the stderr of every instance started in one test in a single log for
    // PrintLogs.
    serve_->options().std_err = platform::Stdio::File(work_.Join("serve.log"), /*append=*/true);
    // An empty serve_dir_ leaves the child in this process's working folder.
    serve_->options().working_dir = serve_dir_;
    ASSERT_TRUE(serve_->Start());

    // On timeout ReadLine returns a partial line, ParseServeLine rejects it, and the assertion
    // prints what arrived.
    const std::string line = ReadLine(serve_->StdoutFd(), kStartBound);
    auto address = testing::ParseServeLine(line);
    ASSERT_TRUE(address) << line;
    bridge_ = {address->origin, address->token};

    // A client finds the API through the discovery file this process wrote.
    const std::string discovery_path = home_.Join(".velmdoc/pdfmathtranslate-connection.json");
    json discovery;
    // After a restart, the file left by a killed instance may still be there. Only a pid matching
    // the new process counts, and the poll also stops early if the instance exits.
    ASSERT_TRUE(PollUntil(
        [&] {
          discovery = Parse(ReadIfPresent(discovery_path));
          return Exited() || (discovery.is_object() && discovery.value("pid", 0) == serve_->Pid());
        },
        kStartBound))
        << ReadIfPresent(discovery_path);
    ASSERT_FALSE(Exited()) << "velmdoc --serve ended during start-up";
    struct stat st {};
    ASSERT_EQ(::stat(discovery_path.c_str(), &st), 0);
    // Only the owner may read the file, since it holds the API token.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(discovery["protocolVersion"], 1);
    ASSERT_TRUE(discovery["port"].is_number_integer() && discovery["token"].is_string())
        << discovery.dump();
    // The API endpoint is built from the discovery file, not from the serve line, as an outside
    // program would find it.
    api_ = {"http://127.0.0.1:" + std::to_string(discovery["port"].get<int>()) + kApiPrefix,
            discovery["token"].get<std::string>()};

    // The job routes answer 503 until the translator has started its engine.
    int status = 0;
    // status is captured inside the lambda so the assertion below shows the last answer. Exited is
    // checked first so a dead instance ends the poll at once.
    PollUntil([&] { return Exited() || (status = api_.Send("GET", "/jobs").status) == 200; },
              kStartBound);
    ASSERT_FALSE(Exited()) << "velmdoc --serve ended during start-up";
    ASSERT_EQ(status, 200) << "the PDF translator never became ready";
  }

  // Status() holds a result once the process has been reaped; otherwise Wait(0ms) checks without
  // blocking.
  bool Exited() { return serve_->Status().has_value() || serve_->Wait(0ms).has_value(); }

  std::vector<std::string> ServeEnvironment() const {
    // Set by a test that needs an environment other than the fake engine's defaults.
    if (serve_env_) return *serve_env_;
    return testing::FakeEngineEnvironment(home_.path(), ControlPath());
  }

  // Ends the instance the way a crash does: no shutdown hook runs.
  void KillServeHard() {
    ASSERT_EQ(::kill(serve_->Pid(), SIGKILL), 0);
    // Waiting reaps the child and confirms it ended by SIGKILL and not by its own exit.
    auto exit = serve_->Wait(30s);
    ASSERT_TRUE(exit) << exit.error().text();
    EXPECT_EQ(exit->signal, SIGKILL);
  }

  // The fake re-reads this before every translate request.
  std::string ControlPath() const { return work_.Join("engine-control.json"); }
  void SetControl(const json& control) {
    // An atomic replace means the fake never reads a half-written control file.
    ASSERT_TRUE(core::WriteFileAtomic(ControlPath(), control.dump()));
  }

  // What the fake engine recorded, one object per line.
  std::vector<json> EngineEvents() const {
    // Records sit beside the control file. Lines that do not parse to an object, such as a partly
    // written last line, are skipped.
    std::vector<json> out;
    std::istringstream lines(ReadIfPresent(ControlPath() + ".events"));
    for (std::string line; std::getline(lines, line);) {
      if (json j = Parse(line); j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  // Filters by event kind and job. Translate events carry the job id inside the request body,
  // others at the top level: {"event":"cancel","jobId":"j1"} matches ("cancel", "j1").
  std::vector<json> EngineEvents(const std::string& kind, const std::string& job_id) const {
    std::vector<json> out;
    for (json& e : EngineEvents()) {
      if (e.value("event", "") != kind) continue;
      const json& id = kind == "translate" ? e["body"]["jobId"] : e["jobId"];
      if (id == job_id) out.push_back(std::move(e));
    }
    return out;
  }

  // Every fake engine started for this test, also those orphaned by a killed instance.
  void KillEngines() const {
    // A pid is killed only if its environment holds this test's control path, so a pid since
    // reused by another process is left alone. A process that is gone gives an empty environ and
    // is skipped.
    const std::string mark = "VELMDOC_FAKE_ENGINE_CONTROL=" + ControlPath();
    for (const json& e : EngineEvents()) {
      if (e.value("event", "") != "start" || !e["pid"].is_number_integer()) continue;
      int pid = e["pid"].get<int>();
      std::string environ = ReadIfPresent("/proc/" + std::to_string(pid) + "/environ");
      // NUL separates variables, the last one included, so after replacing them mark + "\n"
      // matches the whole variable.
      std::replace(environ.begin(), environ.end(), '\0', '\n');
      if (environ.find(mark + "\n") != std::string::npos) ::kill(pid, SIGKILL);
    }
  }

  void PrintLogs() const {
    auto tail = [](const std::string& text) {
      // Only the last 8000 bytes of each file are printed, to keep failure output readable.
      return text.size() > 8000 ? text.substr(text.size() - 8000) : text;
    };
    std::cerr << "--- serve stderr (tail)\n" << tail(ReadIfPresent(work_.Join("serve.log")));
    std::cerr << "--- engine events\n" << tail(ReadIfPresent(ControlPath() + ".events"));
  }

  // The instance keeps each job's folder under the temp home, and results are expected there.
  std::string JobDir(const std::string& id) const { return home_.Join(".velmdoc/jobs/" + id); }

  // Uploads a small PDF as a local program would.
  json Upload(const std::string& output_kind) {
    std::string type;
    std::string body = testing::MultipartBody(
        {{"sourceLanguage", "en"}, {"targetLanguage", "zh"}, {"outputKind", output_kind}},
        {"file", "paper.pdf", testing::SmallPDF("Attention is all you need")}, type);
    // The request id is sent with surrounding spaces; the first test expects it back trimmed, as
    // "req-7".
    net::Response r = api_.Send("POST", "/jobs", std::move(body),
                                {{"Content-Type", type}, {"X-Velmdoc-Request-ID", " req-7 "}});
    EXPECT_EQ(r.status, 200) << r.body;
    json job = Parse(r.body);
    EXPECT_TRUE(job.is_object() && job["id"].is_string()) << r.body;
    // On a bad answer, an object with an empty id lets callers keep indexing ["id"] while the
    // EXPECT above records the failure.
    return job.is_object() ? job : json::object({{"id", ""}});
  }

  // Waits on `stream` for job `id` in `status` and returns that job.
  json WaitJob(testing::EventStream& stream, const std::string& name, const std::string& id,
               const std::string& status) {
    json found;
    // Every event received so far is scanned, not only the latest, so a status already reached and
    // passed still counts.
    bool seen = stream.WaitFor(
        [&](const std::vector<testing::StreamEvent>& events) {
          for (const auto& e : events) {
            if (e.name == name && e.data.is_object() && e.data.value("id", "") == id &&
                e.data.value("status", "") == status) {
              found = e.data;
              return true;
            }
          }
          return false;
        },
        kJobBound);
    // On a timeout, the latest event for the job shows what status it did reach.
    EXPECT_TRUE(seen) << "job " << id << " never reached " << status << " on " << name
                      << "; latest: " << LatestOf(stream.Events(), name, id).dump();
    return found;
  }

  // A bound method called through the browser-mode bridge; its result.
  json CallBound(const std::string& method, const json& args) {
    // The bridge takes a method name and positional args and wraps the return value in "result".
    net::Response r =
        bridge_.Send("POST", "/bridge/call", json({{"method", method}, {"args", args}}).dump(),
                     {{"Content-Type", "application/json"}});
    EXPECT_EQ(r.status, 200) << method << ": " << r.body;
    json body = Parse(r.body);
    EXPECT_TRUE(body.is_object() && body.contains("result")) << method << ": " << r.body;
    // null when the answer has no result, so callers' checks fail with the dump rather than
    // throwing.
    return body.is_object() ? body.value("result", json()) : json();
  }

  void ExpectPDFResult(const std::string& id, const std::string& kind) {
    net::Response r = api_.Send("GET", "/jobs/" + id + "/files/" + kind);
    EXPECT_EQ(r.status, 200) << kind << ": " << r.body;
    // A missing Content-Type compares as "" and fails with the kind named.
    EXPECT_EQ(r.headers.Get("Content-Type").value_or(""), "application/pdf") << kind;
    EXPECT_TRUE(testing::LooksLikePDF(r.body)) << kind << ": " << r.body.substr(0, 64);
  }

  testing::TempHome home_;
  testing::TempDir work_;
  httplib::Server gateway_;
  int gateway_port_ = 0;
  std::thread gateway_thread_;
  std::optional<platform::Process> serve_;
  std::string serve_dir_;  // the instance's working folder; empty: this process's
  std::optional<std::vector<std::string>> serve_env_;  // empty: the fake engine's
  testing::Endpoint bridge_;                           // the browser-mode bridge
  testing::Endpoint api_;                              // the PDF loopback API
};

TEST_F(PdfServeTest, UploadFollowEventsDownloadResultsAndUseBoundMethods) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // The API answers while the engines are still starting; the worker becomes ready after.
  net::Response health = api_.Send("GET", "/health");
  // Health is polled every 50ms for up to 30s until workerReady turns true. The last answer is
  // compared below whether or not it did.
  for (auto until = std::chrono::steady_clock::now() + 30s;
       !Parse(health.body).value("workerReady", false) && std::chrono::steady_clock::now() < until;
       health = api_.Send("GET", "/health")) {
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(Parse(health.body),
            json({{"status", "ok"}, {"workerReady", true}, {"authReady", true}}))
      << health.status << " " << health.body;

  // Both streams are opened before the upload so no job event is missed. WaitOpen confirms the
  // bridge stream has begun.
  testing::EventStream bridge_events(bridge_.base_url + "/bridge/events", bridge_.token);
  ASSERT_TRUE(bridge_events.WaitOpen(30s));
  testing::EventStream api_events(api_.base_url + "/events", api_.token);

  // "both" expands to the two kinds, translated first.
  json job = Upload("both");
  const std::string id = job["id"];
  EXPECT_EQ(job["status"], "queued");
  EXPECT_EQ(job["clientRequestId"], "req-7");
  EXPECT_EQ(job["sourceLanguage"], "en");
  EXPECT_EQ(job["targetLanguage"], "zh");
  EXPECT_EQ(job["outputKinds"], json::array({"translated", "bilingual"}));

  json done = WaitJob(api_events, kJobEvent, id, "completed");
  EXPECT_EQ(done["progress"]["percent"], 100);
  EXPECT_EQ(done["outputPaths"], json({{"translated", JobDir(id) + "/translated.pdf"},
                                       {"bilingual", JobDir(id) + "/bilingual.pdf"}}));
  ExpectPDFResult(id, "translated");
  ExpectPDFResult(id, "bilingual");
  // "pdf" names no output kind and gets 400. A kind the job did not produce gets 404, as checked
  // further down.
  EXPECT_EQ(api_.Send("GET", "/jobs/" + id + "/files/pdf").status, 400);

  // The engine was handed the job's folder and the configured model service.
  auto requests = EngineEvents("translate", id);
  // Exactly one translate request proves the job ran once, and its body is checked against the
  // saved config.
  ASSERT_EQ(requests.size(), 1u);
  const json& sent = requests[0]["body"];
  // The path is cleaned first so a trailing slash or a "./" does not fail the comparison.
  EXPECT_EQ(core::CleanPath(sent.value("jobDir", "")), JobDir(id));
  EXPECT_EQ(sent["apiKey"], kModelKey);
  EXPECT_EQ(sent["apiBaseURL"], kModelBaseURL);
  EXPECT_EQ(sent["model"], kModel);
  EXPECT_EQ(sent["outputKinds"], json::array({"translated", "bilingual"}));

  // The front end hears about the same job through the bridge.
  WaitJob(bridge_events, kBridgeJobEvent, id, "completed");

  json listed = CallBound("PDFTranslatorListJobs", json::array());
  ASSERT_TRUE(Lists(listed, id)) << listed.dump();

  // Submitting without output kinds takes the configured default.
  const std::string source = work_.Join("notes.v2.pdf");
  testing::WriteAll(source, testing::SmallPDF("Notes"));
  // Arguments are path, source language, target language and output kinds. An empty kinds array
  // falls back to the "bilingual" default saved in SetUp.
  json submitted =
      CallBound("PDFTranslatorSubmit", json::array({source, "en", "zh", json::array()}));
  ASSERT_TRUE(submitted.is_object() && submitted["id"].is_string()) << submitted.dump();
  const std::string bound_id = submitted["id"];
  EXPECT_EQ(submitted["outputKinds"], json::array({"bilingual"}));
  EXPECT_EQ(submitted["sourcePath"], source);
  json bound_done = WaitJob(bridge_events, kBridgeJobEvent, bound_id, "completed");
  EXPECT_EQ(bound_done["outputPaths"], json({{"bilingual", JobDir(bound_id) + "/bilingual.pdf"}}));
  // A job submitted through the bridge also appears on the API stream.
  WaitJob(api_events, kJobEvent, bound_id, "completed");
  ExpectPDFResult(bound_id, "bilingual");
  EXPECT_EQ(api_.Send("GET", "/jobs/" + bound_id + "/files/translated").status, 404);
  listed = CallBound("PDFTranslatorListJobs", json::array());
  EXPECT_TRUE(Lists(listed, id) && Lists(listed, bound_id)) << listed.dump();

  // A normal stop takes the API down with its discovery file.
  ASSERT_EQ(::kill(serve_->Pid(), SIGTERM), 0);
  auto exit = serve_->Wait(60s);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(exit->code, 0);
  EXPECT_FALSE(core::Exists(home_.Join(".velmdoc/pdfmathtranslate-connection.json")));
}

TEST_F(PdfServeTest, CancelResumeRetryAndDelete) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  testing::EventStream events(api_.base_url + "/events", api_.token);

  // A slow job is cancelled while the engine works on it, then resumed.
  SetControl({{"waitForRelease", true},
              {"progress", json::array({{{"stage", "translating"}, {"percent", 10}}})}});
  const std::string slow = Upload("translated")["id"];
  WaitJob(events, kJobEvent, slow, "translating");
  net::Response r = api_.Send("POST", "/jobs/" + slow + "/cancel");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r.body), json({{"status", "cancelling"}}));
  WaitJob(events, kJobEvent, slow, "cancelled");
  EXPECT_FALSE(EngineEvents("cancel", slow).empty()) << "the engine was not asked to stop";

  // A cancelled job can only be resumed, not retried. The failed job below shows the opposite
  // rule.
  r = api_.Send("POST", "/jobs/" + slow + "/retry");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Parse(r.body).value("error", "").ends_with("cannot queue cancelled job")) << r.body;
  // The hold is cleared before resuming, so the second run finishes.
  SetControl(json::object());
  r = api_.Send("POST", "/jobs/" + slow + "/resume");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r.body), json({{"status", "queued"}}));
  WaitJob(events, kJobEvent, slow, "completed");
  // Two translate requests: the cancelled run and the resumed one.
  EXPECT_EQ(EngineEvents("translate", slow).size(), 2u);

  // A job the engine fails is retried once the engine works again.
  SetControl({{"status", 500}, {"body", R"({"error":"model quota exhausted"})"}});
  const std::string failing = Upload("translated")["id"];
  json failed = WaitJob(events, kJobEvent, failing, "failed");
  EXPECT_EQ(failed["error"], json({{"code", "pipeline_failed"},
                                   {"message", "model quota exhausted"},
                                   {"retryable", true}}));
  r = api_.Send("POST", "/jobs/" + failing + "/resume");
  EXPECT_EQ(r.status, 400);
  EXPECT_TRUE(Parse(r.body).value("error", "").ends_with("cannot queue failed job")) << r.body;
  SetControl(json::object());
  r = api_.Send("POST", "/jobs/" + failing + "/retry");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Parse(r.body), json({{"status", "queued"}}));
  json retried = WaitJob(events, kJobEvent, failing, "completed");
  EXPECT_FALSE(retried.contains("error")) << retried.dump();
  ExpectPDFResult(failing, "translated");

  // Deleting a finished job removes it from the list and from disk. The slow job's run has
  // reported back: the failing job ran after it.
  ASSERT_TRUE(core::Exists(JobDir(slow)));
  r = api_.Send("DELETE", "/jobs/" + slow);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(Parse(r.body), json({{"status", "deleted"}}));
  json listed = Parse(api_.Send("GET", "/jobs").body);
  EXPECT_FALSE(Lists(listed, slow)) << listed.dump();
  EXPECT_TRUE(Lists(listed, failing)) << listed.dump();
  r = api_.Send("GET", "/jobs/" + slow);
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(Parse(r.body), json({{"error", "job not found"}}));
  EXPECT_FALSE(core::Exists(JobDir(slow)));
}

TEST_F(PdfServeTest, RestartAfterCrashKeepsJobsAndRerunsTheInterruptedOne) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  // Kept to show that the restarted instance reuses the same token.
  const std::string token = api_.token;
  std::string finished, interrupted, waiting;
  {
    // The stream is scoped so its thread has ended before the instance is killed.
    testing::EventStream events(api_.base_url + "/events", api_.token);
    finished = Upload("translated")["id"];
    WaitJob(events, kJobEvent, finished, "completed");
    SetControl({{"waitForRelease", true},
                {"progress", json::array({{{"stage", "translating"}, {"percent", 10}}})}});
    interrupted = Upload("translated")["id"];
    WaitJob(events, kJobEvent, interrupted, "translating");
    // Queued behind the held job, so it never starts before the crash.
    waiting = Upload("translated")["id"];
  }
  auto first_run = EngineEvents("translate", interrupted);
  ASSERT_EQ(first_run.size(), 1u);
  // The pid recorded with the held run; the rerun below must come from a different engine.
  const int engine_pid = first_run[0]["pid"];

  ASSERT_NO_FATAL_FAILURE(KillServeHard());
  // The orphaned engine leaves with its parent and frees the engine port for the next start.
  ASSERT_TRUE(WaitGone(engine_pid, 60s)) << "engine pid " << engine_pid << " outlived the app";

  ASSERT_NO_FATAL_FAILURE(StartServe());
  // Same token across the crash, while StartServe still requires a fresh discovery file from the
  // new pid.
  EXPECT_EQ(api_.token, token) << "the access token is made once per installation";
  testing::EventStream events(api_.base_url + "/events", api_.token);
  json listed = Parse(api_.Send("GET", "/jobs").body);
  EXPECT_TRUE(Lists(listed, finished) && Lists(listed, interrupted) && Lists(listed, waiting))
      << listed.dump();

  // The control still holds runs, so the rerun stops at "translating" again.
  WaitJob(events, kJobEvent, interrupted, "translating");
  auto runs = EngineEvents("translate", interrupted);
  ASSERT_EQ(runs.size(), 2u) << "the interrupted job did not run again";
  EXPECT_NE(runs[1]["pid"], engine_pid);

  SetControl(json::object());
  // The hold is cleared first so the waiting job is not held as well. The held run is then let go
  // by creating release-0 in its job's folder.
  testing::WriteAll(JobDir(interrupted) + "/release-0", "");
  WaitJob(events, kJobEvent, interrupted, "completed");
  WaitJob(events, kJobEvent, waiting, "completed");
  ExpectPDFResult(interrupted, "translated");
  json finished_now = Parse(api_.Send("GET", "/jobs/" + finished).body);
  EXPECT_EQ(finished_now["status"], "completed") << finished_now.dump();
  // The finished job keeps its status and is not sent to the engine again.
  EXPECT_EQ(EngineEvents("translate", finished).size(), 1u) << "a completed job ran again";
}

// Another program that joins the port of the running engine is sent nothing (no key, no job
// folder): the next job runs on a new engine on another port.
TEST_F(PdfServeTest, ListenerJoiningTheEnginePortGetsNothing) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  testing::EventStream events(api_.base_url + "/events", api_.token);
  SetControl({{"waitForRelease", true},
              {"progress", json::array({{{"stage", "translating"}, {"percent", 10}}})}});
  const std::string running = Upload("bilingual")["id"];
  WaitJob(events, kJobEvent, running, "translating");
  // The last start event is the engine running the held job; its recorded environment gives the
  // port it listens on.
  auto starts = EngineEvents();
  std::erase_if(starts, [](const json& e) { return e.value("event", "") != "start"; });
  ASSERT_FALSE(starts.empty());
  const std::string engine_port = starts.back()["env"].value("VELMDOC_ENGINE_PORT", "");
  ASSERT_FALSE(engine_port.empty()) << starts.back().dump();
  // The foreign socket can only join because the engine's socket allows port sharing; the
  // assertion below fails otherwise.
  SharingListener foreign(std::stoi(engine_port));
  ASSERT_TRUE(foreign.listening()) << "cannot listen beside the engine on " << engine_port;

  SetControl(json::object());
  // The hold is released only after the foreign listener is bound, so the next job's engine
  // traffic happens while it listens.
  testing::WriteAll(JobDir(running) + "/release-0", "");
  WaitJob(events, kJobEvent, running, "completed");
  const std::string next = Upload("bilingual")["id"];
  WaitJob(events, kJobEvent, next, "completed");
  ExpectPDFResult(next, "bilingual");

  // Drains whatever reached the foreign socket; any connection counts as a leak.
  EXPECT_EQ(foreign.Accepted(), 0) << "a connection reached the foreign listener";
  auto sent = EngineEvents("translate", next);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0]["body"]["apiKey"], kModelKey);
  // A new start event with a different port shows the next job ran on a fresh engine, and the log
  // names the refused address.
  starts = EngineEvents();
  std::erase_if(starts, [](const json& e) { return e.value("event", "") != "start"; });
  EXPECT_NE(starts.back()["env"].value("VELMDOC_ENGINE_PORT", ""), engine_port);
  EXPECT_NE(ReadIfPresent(work_.Join("serve.log")).find("refusing 127.0.0.1:" + engine_port),
            std::string::npos)
      << "no log line names the refused listener";
}

// An engine planted under the working folder (a folder that is not the checkout that built
// this executable) is never started, with or without the engine named in the environment.
TEST_F(PdfServeTest, EnginePlantedUnderTheWorkingFolderIsNotRun) {
  // Both the script and the interpreter path are planted, each appending to the marker when run.
  // The marker is checked after every case.
  serve_dir_ = work_.Join("downloads");
  const std::string planted = serve_dir_ + "/engines/PDFMathTranslate-Next";
  ASSERT_TRUE(core::MakeDirs(planted + "/.venv/bin", 0755));
  const std::string marker = work_.Join("planted-engine-ran");
  for (const char* name : {"/main.py", "/.venv/bin/python"}) {
    const std::string path = planted + name;
    testing::WriteAll(path, "#!/bin/sh\necho ran >> '" + marker + "'\nexec sleep 300\n");
    ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
  }
  struct Case {
    const char* name;
    bool engine_in_environment;
  };
  for (const Case& c : {Case{"engine named in the environment", true},
                        Case{"no engine in the environment", false}}) {
    SCOPED_TRACE(c.name);
    // Starts from the fake engine's environment each time; the second case removes only the engine
    // path.
    std::vector<std::string> env = ServeEnvironment();
    if (!c.engine_in_environment) {
      std::erase_if(env, [](const std::string& e) {
        return e.starts_with("VELMDOC_PDFMATHTRANSLATE_NEXT_PATH=");
      });
    }
    // The override is read by StartServe through ServeEnvironment.
    serve_env_ = env;
    ASSERT_NO_FATAL_FAILURE(StartServe());
    // Only the case with a named engine can run a job; the other checks just that the planted one
    // never started.
    if (c.engine_in_environment) {
      testing::EventStream events(api_.base_url + "/events", api_.token);
      const std::string id = Upload("bilingual")["id"];
      WaitJob(events, kJobEvent, id, "completed");
      EXPECT_EQ(EngineEvents("translate", id).size(), 1u) << "the named engine did not run it";
    }
    EXPECT_FALSE(core::Exists(marker)) << "the planted engine ran";
    // Each case stops its own instance so the next case starts a fresh one in the same folder.
    ASSERT_EQ(::kill(serve_->Pid(), SIGTERM), 0);
    auto exit = serve_->Wait(60s);
    ASSERT_TRUE(exit) << exit.error().text();
  }
}

// A result file, or the job's folder, replaced by a link is not served: the link could lead
// anywhere the user can read.
TEST_F(PdfServeTest, ResultsBehindLinksAreNotServed) {
  ASSERT_NO_FATAL_FAILURE(StartServe());
  testing::EventStream events(api_.base_url + "/events", api_.token);
  const std::string outside = work_.Join("outside");
  ASSERT_TRUE(core::MakeDirs(outside, 0700));
  // A valid PDF outside the job, so serving it through a link would pass LooksLikePDF.
  testing::WriteAll(outside + "/bilingual.pdf", testing::SmallPDF("not from this job"));
  struct Case {
    const char* name;
    bool whole_folder;  // the job's folder becomes the link, else its result file
  };
  for (const Case& c : {Case{"result file", false}, Case{"job folder", true}}) {
    SCOPED_TRACE(c.name);
    // Each case uploads a fresh job so the result is served normally before the link replaces it.
    const std::string id = Upload("bilingual")["id"];
    WaitJob(events, kJobEvent, id, "completed");
    ExpectPDFResult(id, "bilingual");
    const std::string link = c.whole_folder ? JobDir(id) : JobDir(id) + "/bilingual.pdf";
    const std::string target = c.whole_folder ? outside : outside + "/bilingual.pdf";
    std::error_code ec;
    // Errors are ignored; the symlink call below fails if anything is left at that path.
    std::filesystem::remove_all(link, ec);
    ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
    net::Response r = api_.Send("GET", "/jobs/" + id + "/files/bilingual");
    // A 404 whose body is not a PDF shows the file behind the link was not sent.
    EXPECT_EQ(r.status, 404) << r.body.substr(0, 80);
    EXPECT_FALSE(testing::LooksLikePDF(r.body));
  }
}

}  // namespace
}  // namespace velmdoc
