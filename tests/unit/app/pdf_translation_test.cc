/*
 * Exercises PDFTranslation, which queues PDF translation jobs in a jobs folder under the temporary
 * home, runs them through an engine worker and copies finished results into Downloads. The fixture
 * writes a control file for a fake engine binary and a small source PDF. Its options send emit,
 * open_file and open_folder into an EventLog and a list of opened paths. Its start_engines either
 * starts the fake engine on a free loopback port or fails. Tests call Start, submit jobs, wait for
 * status events and read job records back through a separate JSON store. Standalone tests cover
 * jobs-folder selection, download file names and unique download paths.
 */
#include "app/pdf_translation.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <thread>

#include "app/downloads.h"
#include "app/pdf_credentials.h"
#include "bridge/error_body.h"
#include "config/config.h"
#include "core/files.h"
#include "core/signal.h"
#include "core/unique_fd.h"
#include "pdftranslator/engine.h"
#include "pdftranslator/store.h"
#include "resources/resources.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"
#include "support/temp_dir.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;
using testing::ReadAll;
using testing::TempHome;
using testing::WriteAll;

// Path of the fake engine binary under VELMDOC_FAKES_DIR.
constexpr char kFakeEngine[] = VELMDOC_FAKES_DIR "/fake_engine";
// Upper bound for every wait in this file; a test that reaches it fails instead of hanging.
constexpr auto kWait = 30s;

// Sorted file names in dir. A missing or unreadable dir gives an empty list, because the
// error_code overload reports the error instead of throwing.
std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    out.push_back(e.path().filename().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Job updates as the front end receives them.
class EventLog {
 public:
  // Records an event and wakes every waiter so WaitForStatus rescans the whole log.
  void Add(const std::string& name, const json& data) {
    std::lock_guard lock(mu_);
    events_.push_back({name, data});
    cv_.notify_all();
  }
  // Waits until job `id` has been reported with `status`.
  bool WaitForStatus(const std::string& id, const std::string& status) {
    // The predicate rescans all events on each wake, so a status reported before the wait began
    // still counts. The wait returns false only after kWait passes without a match.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, kWait, [&] {
      for (const auto& [name, job] : events_) {
        if (name == kJobUpdateEvent && job.value("id", "") == id &&
            job.value("status", "") == status) {
          return true;
        }
      }
      return false;
    });
  }
  std::vector<std::string> StatusesOf(const std::string& id) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (const auto& [name, job] : events_) {
      // Unlike WaitForStatus, this takes statuses from events of any name, in arrival order; an
      // event with no status adds an empty string.
      if (job.value("id", "") == id) out.push_back(job.value("status", ""));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  // Every emitted name and payload pair in arrival order, guarded by mu_.
  std::vector<std::pair<std::string, json>> events_;
};

class PDFTranslationTest : public ::testing::Test {
 protected:
  PDFTranslationTest() {
    // Default control file for the fake engine; tests that must hold a job back overwrite it with
    // waitForRelease before starting.
    WriteAll(control_, R"({"holdMs": 50})");
    // The source name has two dots, so download names must keep paper.v2 and strip only the final
    // .pdf.
    source_ = home_.Join("papers/paper.v2.pdf");
    EXPECT_TRUE(core::MakeDirs(home_.Join("papers")));
    WriteAll(source_, "%PDF-1.4\n%%EOF\n");
  }

  // A custom translation service (plain HTTP is allowed for this machine only).
  void ConfigureCustomService(const std::string& output_kind = "both") {
    config::Config cfg = config::DefaultConfig();
    cfg.TranslationCustom = true;
    cfg.TranslationBaseURL = "http://127.0.0.1:9/v1";
    cfg.TranslationAPIKey = "sk-custom-service";
    cfg.TranslationModel = "model-a";
    cfg.TranslationModels = {"model-a"};
    // Saved as PdfTranslatorOutputKind, the setting Submit falls back to when it is given no
    // kinds.
    cfg.PdfTranslatorOutputKind = output_kind;
    ASSERT_TRUE(config::Save(cfg));
  }

  PDFTranslationOptions Options(bool with_engine) {
    PDFTranslationOptions o;
    // Callbacks capture this; the fixture outlives every PDFTranslation a test body creates, so
    // the captured members stay valid.
    o.emit = [this](const std::string& name, const json& data) { events_.Add(name, data); };
    o.open_file = [this](const std::string& path) { opened_.push_back(path); };
    o.open_folder = [this](const std::string& path) { opened_.push_back(path); };
    o.start_engines = [this, with_engine](const core::Context& ctx)
        -> core::Result<std::unique_ptr<pdftranslator::DualEngineWorker>> {
      // Start still succeeds without engines (Started checks it), so jobs can be queued and listed
      // while no engine runs.
      if (!with_engine) return core::Fail(core::Error("no engine in this test"));
      pdftranslator::EngineServiceOptions e;
      e.Kind = std::string(pdftranslator::kEngineKindNext);
      e.BinaryPath = kFakeEngine;
      e.args = {"--control", control_};
      e.Port = testing::FreeLoopbackPort();
      auto next = TRY(pdftranslator::StartEngineService(ctx, std::move(e)));
      // Only the next-kind engine is supplied; the second engine slot is null.
      return std::make_unique<pdftranslator::DualEngineWorker>(std::move(next), nullptr);
    };
    return o;
  }

  // Builds and starts the module on a background context. A failed Start is reported, but the
  // object is still returned so the test can go on.
  std::unique_ptr<PDFTranslation> Started(bool with_engine = true) {
    auto pdf = std::make_unique<PDFTranslation>(Options(with_engine));
    auto started = pdf->Start(core::Context::Background());
    EXPECT_TRUE(started) << started.error().text();
    return pdf;
  }

  // Each job has its own folder named by its ID under this root, as the path checks below rely on.
  std::string JobsRoot() const { return home_.Join(".velmdoc/jobs"); }

  // Declared before control_ because control_'s initializer calls home_.Join, and members are
  // initialized in declaration order.
  TempHome home_;
  std::string control_ = home_.Join("engine-control.json");
  std::string source_;
  EventLog events_;
  std::vector<std::string> opened_;
};

// A module that was never started answers every call with the same unavailable error and is not
// busy.
TEST_F(PDFTranslationTest, EveryOperationIsUnavailableUntilStarted) {
  PDFTranslation pdf(Options(false));
  const std::string unavailable = "pdf translator is unavailable";
  EXPECT_EQ(pdf.Submit(source_, "en", "zh", {}).error().text(), unavailable);
  EXPECT_EQ(pdf.ListJobs().error().text(), unavailable);
  EXPECT_EQ(pdf.Cancel("x").error().text(), unavailable);
  EXPECT_EQ(pdf.Resume("x").error().text(), unavailable);
  EXPECT_EQ(pdf.Retry("x").error().text(), unavailable);
  EXPECT_EQ(pdf.Delete("x").error().text(), unavailable);
  EXPECT_EQ(pdf.OpenResult("x", "bilingual").error().text(), unavailable);
  EXPECT_EQ(pdf.OpenJobDir("x").error().text(), unavailable);
  EXPECT_FALSE(pdf.Busy());
}

TEST_F(PDFTranslationTest, SubmitTakesTheConfiguredOutputKindsWhenNoneAreGiven) {
  // Configured value and the kinds Submit should use. Translated matches regardless of case, and
  // both and pdf each expand to translated then bilingual.
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"Translated", {"translated"}},
      {"bilingual", {"bilingual"}},
      {"both", {"translated", "bilingual"}},
      {"pdf", {"translated", "bilingual"}},
  };
  auto pdf = Started(false);
  for (const auto& [configured, expected] : cases) {
    // The saved config is rewritten before each Submit, so this passes only if Submit reads the
    // setting afresh on every call.
    ConfigureCustomService(configured);
    auto job = pdf->Submit(source_, "en", "zh", {});
    ASSERT_TRUE(job) << job.error().text();
    EXPECT_EQ(job->OutputKinds(), expected) << configured;
  }
  // Given kinds pass through unchecked.
  auto job = pdf->Submit(source_, "en", "zh", {"bilingual", "odd"});
  ASSERT_TRUE(job);
  EXPECT_EQ(job->OutputKinds(), (std::vector<std::string>{"bilingual", "odd"}));
}

TEST_F(PDFTranslationTest, SubmitWithoutCredentialsCreatesNoJob) {
  auto pdf = Started(false);
  auto job = pdf->Submit(source_, "en", "zh", {});
  // The default config holds no credentials, so Submit fails with the auth_required code and no
  // job folder is written.
  ASSERT_FALSE(job);
  EXPECT_EQ(job.error().text(),
            "auth_required: please configure a KESTO API key in Velmdoc settings (KESTO account)");
  EXPECT_EQ(bridge::ErrorCode(job.error()), "auth_required");
  EXPECT_TRUE(Entries(JobsRoot()).empty());

  // A signed-in account's gateway key, confirmed active by the gateway, is enough.
  testing::FakeGateway gateway;
  // The fake gateway supplies a session token and a key through its admin route. Saving them with
  // its URL gives TranslationCredentials everything it needs.
  gateway.Start();
  nlohmann::json session = gateway.Session();
  const std::string key = gateway.Admin("keys")["key"];
  config::Config cfg = config::DefaultConfig();
  cfg.KestoAPIURL = gateway.url();
  cfg.AccessToken = session["accessToken"];
  cfg.KestoAPIKey = key;
  cfg.PdfTranslatorModel = "velm-bright";
  ASSERT_TRUE(config::Save(cfg));
  auto credentials = TranslationCredentials();
  ASSERT_TRUE(credentials) << credentials.error().text();
  EXPECT_EQ(credentials->APIKey, key);
  EXPECT_EQ(credentials->BaseURL, gateway.url());
  EXPECT_EQ(credentials->Model, "velm-bright");
  EXPECT_TRUE(pdf->Submit(source_, "en", "zh", {}));
  // Zero calls to the key-creation route shows Submit reused the saved key instead of creating
  // one.
  EXPECT_EQ(gateway.Calls("POST", "/api/console/api-keys"), 0);
}

TEST_F(PDFTranslationTest, JobRunsWithEventsAndResultsAreCopiedToDownloadsUnderFreeNames) {
  ConfigureCustomService();
  ASSERT_TRUE(core::MakeDirs(home_.Join("Downloads")));
  auto pdf = Started();
  auto job = pdf->Submit(source_, "en", "zh", {});
  ASSERT_TRUE(job) << job.error().text();
  // Follows the event log rather than the store, so the test sees what the front end would see.
  ASSERT_TRUE(events_.WaitForStatus(job->ID(), "completed"));
  std::vector<std::string> statuses = events_.StatusesOf(job->ID());
  // The first status emitted must be queued, and analyzing must appear at some point after it.
  EXPECT_EQ(statuses.front(), "queued");
  EXPECT_NE(std::find(statuses.begin(), statuses.end(), "analyzing"), statuses.end());

  // Each OpenResult copies anew. The second bilingual open gets the -2 suffix because the first
  // copy already holds the plain name.
  auto first = pdf->OpenResult(job->ID(), "bilingual");
  auto second = pdf->OpenResult(job->ID(), "bilingual");
  auto translated = pdf->OpenResult(job->ID(), "translated");
  ASSERT_TRUE(first && second && translated);
  EXPECT_EQ(*first, home_.Join("Downloads/paper.v2-双语.pdf"));
  EXPECT_EQ(*second, home_.Join("Downloads/paper.v2-双语-2.pdf"));
  EXPECT_EQ(*translated, home_.Join("Downloads/paper.v2-翻译.pdf"));
  // The Downloads copy must match bilingual.pdf in the job folder byte for byte.
  EXPECT_EQ(ReadAll(*first), ReadAll(JobsRoot() + "/" + job->ID() + "/bilingual.pdf"));
  // open_file receives each copied path in call order.
  EXPECT_EQ(opened_, (std::vector<std::string>{*first, *second, *translated}));

  EXPECT_TRUE(pdf->OpenJobDir(job->ID()));
  // OpenJobDir hands the job's own folder under JobsRoot to open_folder.
  EXPECT_EQ(opened_.back(), JobsRoot() + "/" + job->ID());
}

TEST_F(PDFTranslationTest, OpenResultCopiesNothingUnlessTheResultExists) {
  ConfigureCustomService();
  ASSERT_TRUE(core::MakeDirs(home_.Join("Downloads")));
  // With waitForRelease the fake engine does not finish until a release file appears in the job
  // folder, as the release step below relies on.
  WriteAll(control_, R"({"waitForRelease": true})");
  auto pdf = Started();
  auto job = pdf->Submit(source_, "en", "zh", {});
  ASSERT_TRUE(job);

  // Before completion the result is reported as unavailable, and nothing is copied or opened.
  auto early = pdf->OpenResult(job->ID(), "bilingual");
  ASSERT_FALSE(early);
  EXPECT_TRUE(early.error().Is(pdftranslator::kErrResultUnavailable)) << early.error().text();
  EXPECT_TRUE(Entries(home_.Join("Downloads")).empty());
  EXPECT_TRUE(opened_.empty());

  // Without a Downloads folder the copy fails and the folder is not made.
  WriteAll(JobsRoot() + "/" + job->ID() + "/release", "");
  ASSERT_TRUE(events_.WaitForStatus(job->ID(), "completed"));
  // Removing the empty Downloads folder makes the copy step fail for the next open.
  std::filesystem::remove(home_.Join("Downloads"));
  auto missing = pdf->OpenResult(job->ID(), "bilingual");
  ASSERT_FALSE(missing);
  // rfind at position 0 checks that the text begins with the prefix.
  EXPECT_EQ(missing.error().text().rfind("copy to Downloads: ", 0), 0u) << missing.error().text();
  EXPECT_FALSE(core::Exists(home_.Join("Downloads")));
}

TEST_F(PDFTranslationTest, StopClosesTheModuleStopsTheEngineAndLeavesCallsFailing) {
  ConfigureCustomService();
  WriteAll(control_, R"({"waitForRelease": true})");
  // Built by hand so the loopback API can be started before Start; LoopbackPort must be nonzero
  // right after.
  auto pdf = std::make_unique<PDFTranslation>(Options(true));
  pdf->StartLoopbackAPI();
  ASSERT_NE(pdf->LoopbackPort(), 0);
  ASSERT_TRUE(pdf->Start(core::Context::Background()));
  auto job = pdf->Submit(source_, "en", "zh", {});
  ASSERT_TRUE(job);
  // Analyzing means the engine has the job, so Busy must be true at this point.
  ASSERT_TRUE(events_.WaitForStatus(job->ID(), "analyzing"));
  EXPECT_TRUE(pdf->Busy());

  pdf->Stop();
  // The interrupted job waits as "queued" for the next start.
  auto stored =
      pdftranslator::NewJSONStore(JobsRoot())->Get(core::Context::Background(), job->ID());
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->Status, pdftranslator::Status::kQueued);
  // Stop also removes the connection file under .velmdoc.
  EXPECT_FALSE(core::Exists(home_.Join(".velmdoc/pdfmathtranslate-connection.json")));
  auto after = pdf->ListJobs();
  ASSERT_FALSE(after);
  // After Stop, calls fail with the module-closed error rather than the unavailable error a
  // never-started module gives.
  EXPECT_TRUE(after.error().Is(pdftranslator::kErrModuleClosed)) << after.error().text();
}

// A loopback port whose connections the kernel accepts and nobody ever answers.
class SilentGateway {
 public:
  // sin_port is left at zero so the kernel picks a free port, which getsockname then reads back
  // into addr.
  SilentGateway() : fd_(::socket(AF_INET, SOCK_STREAM, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    EXPECT_EQ(::bind(fd_.get(), reinterpret_cast<sockaddr*>(&addr), len), 0);
    // With a listen backlog the kernel completes connections that are never accepted, so a client
    // waits for a reply that never comes.
    EXPECT_EQ(::listen(fd_.get(), 8), 0);
    EXPECT_EQ(::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&addr), &len), 0);
    url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  }
  const std::string& url() const { return url_; }

 private:
  core::UniqueFd fd_;
  std::string url_;
};

TEST_F(PDFTranslationTest, JobsAnswerWhileTheComponentManifestWaitsOnAGatewayThatNeverAnswers) {
  ConfigureCustomService();
  pdftranslator::SubmitRequest request;
  request.SourcePath = source_;
  request.OutputKinds = {"translated"};
  // Created directly in the store before Start, so Start finds a job already waiting.
  auto kept = pdftranslator::NewJSONStore(JobsRoot())->Create(core::Context::Background(), request);
  ASSERT_TRUE(kept) << kept.error().text();

  SilentGateway gateway;
  // Only cancelling this context ends the fetch against the silent gateway.
  core::Context install = core::Context::WithCancel(core::Context::Background());
  core::OneShot fetching;
  std::atomic<bool> fetched{false};
  PDFTranslationOptions options = Options(true);
  // Runs during Start. It signals fetching, then blocks in the manifest fetch until install is
  // cancelled.
  options.ensure_feature = [&]() -> core::Status {
    fetching.Set();
    auto manifest =
        resources::FetchManifest(install, gateway.url(), "runtime", "linux", "amd64", "1.0.0");
    fetched = true;
    if (!manifest) return core::Fail(manifest.error());
    return core::Ok();
  };
  PDFTranslation pdf(std::move(options));
  core::Status started = core::Ok();
  // Start runs on its own thread because it blocks inside ensure_feature.
  std::thread start([&] { started = pdf.Start(core::Context::Background()); });

  ASSERT_TRUE(fetching.WaitFor(kWait));
  // Called while Start is still blocked; it must already list the kept job.
  auto jobs = pdf.ListJobs();
  EXPECT_FALSE(fetched) << "the manifest fetch was expected to still wait";
  // Cancelling ends the fetch so Start can return. Start is still expected to succeed, even though
  // the manifest fetch failed.
  install.Cancel();
  start.join();
  ASSERT_TRUE(jobs) << jobs.error().text();
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].ID(), kept->ID());
  EXPECT_TRUE(started) << started.error().text();
  // The kept job waited for the engines, and runs once they are there.
  EXPECT_TRUE(events_.WaitForStatus(kept->ID(), "completed"));
}

// True when something accepts connections on the loopback port.
bool Listening(int port) {
  // SOCK_CLOEXEC keeps the probe socket from being inherited by child processes started during the
  // test.
  core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // connect succeeds only if something listens on the port; a refused connection returns -1.
  return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
}

// Start-up that ends before its engines arrive: the queue opened first, the engines come late or
// never. Nothing may crash or leak, the kept job stays queued, and engines that arrive after
// shutdown are stopped instead of kept.
TEST_F(PDFTranslationTest, StartUpThatEndsBeforeTheEnginesArriveLeavesJobsQueued) {
  struct Case {
    const char* name;
    bool cancel_start;    // start-up fails before it reaches the engines
    bool stop_mid_start;  // shutdown while the engines are being started
  } cases[] = {
      {"shutdown while the engines start", false, true},
      {"start-up fails before the engines", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempHome home;
    ConfigureCustomService();
    pdftranslator::SubmitRequest request;
    request.SourcePath = source_;
    request.OutputKinds = {"translated"};
    // Each case gets its own TempHome, so each case has its own jobs folder.
    const std::string jobs_root = home.Join(".velmdoc/jobs");
    auto kept =
        pdftranslator::NewJSONStore(jobs_root)->Create(core::Context::Background(), request);
    ASSERT_TRUE(kept) << kept.error().text();

    // starting is set when start_engines is entered; release holds it there until the test lets it
    // go.
    core::OneShot starting, release;
    // Fixed port for this case, so Listening can check afterwards that no engine is left on it.
    const int port = testing::FreeLoopbackPort();
    PDFTranslationOptions options = Options(true);
    options.start_engines = [&](const core::Context& ctx)
        -> core::Result<std::unique_ptr<pdftranslator::DualEngineWorker>> {
      starting.Set();
      // Blocks start_engines until release, leaving a window in which Stop can run while engines
      // are starting.
      EXPECT_TRUE(release.WaitFor(kWait));
      pdftranslator::EngineServiceOptions e;
      e.Kind = std::string(pdftranslator::kEngineKindNext);
      e.BinaryPath = kFakeEngine;
      e.args = {"--control", control_};
      e.Port = port;
      auto next = TRY(pdftranslator::StartEngineService(ctx, std::move(e)));
      return std::make_unique<pdftranslator::DualEngineWorker>(std::move(next), nullptr);
    };
    auto pdf = std::make_unique<PDFTranslation>(std::move(options));
    core::Context ctx = core::Context::WithCancel(core::Context::Background());
    // A context cancelled before Start makes start-up fail before it reaches start_engines.
    if (c.cancel_start) ctx.Cancel();
    core::Status started = core::Ok();
    std::thread start([&] { started = pdf->Start(ctx); });
    if (c.stop_mid_start) {
      ASSERT_TRUE(starting.WaitFor(kWait));
      // Stop while start_engines is still blocked; the engine it starts after release is expected
      // to be stopped, not kept.
      pdf->Stop();
    }
    // Released in both cases so the start thread can finish.
    release.Set();
    start.join();
    // A second Stop after start-up ends, and then destruction, must both complete without
    // crashing.
    pdf->Stop();
    pdf.reset();

    // starting must be set only in the stop case, because start_engines must never run after a
    // cancelled start.
    EXPECT_EQ(starting.IsSet(), c.stop_mid_start) << "engines were started after a failed start";
    if (c.cancel_start) {
      EXPECT_FALSE(started);
    }
    EXPECT_FALSE(Listening(port)) << "an engine that arrived after shutdown is still running";
    auto stored =
        pdftranslator::NewJSONStore(jobs_root)->Get(core::Context::Background(), kept->ID());
    ASSERT_TRUE(stored) << stored.error().text();
    EXPECT_EQ(stored->Status, pdftranslator::Status::kQueued);
  }
}

TEST_F(PDFTranslationTest, LegacyJobsFolderMovesIntoPlace) {
  ConfigureCustomService();
  // A job stored under .velmdoc/pdfmathtranslate/jobs is expected to move into JobsRoot on Start,
  // and the emptied pdfmathtranslate folder to be removed.
  const std::string legacy = home_.Join(".velmdoc/pdfmathtranslate/jobs");
  ASSERT_TRUE(core::MakeDirs(legacy));
  pdftranslator::SubmitRequest request;
  request.SourcePath = source_;
  request.OutputKinds = {"bilingual"};
  auto old_job = pdftranslator::NewJSONStore(legacy)->Create(core::Context::Background(), request);
  ASSERT_TRUE(old_job) << old_job.error().text();

  auto pdf = Started(false);
  auto jobs = pdf->ListJobs();
  ASSERT_TRUE(jobs);
  ASSERT_EQ(jobs->size(), 1u);
  EXPECT_EQ((*jobs)[0].ID(), old_job->ID());
  // Checks that the job arrived as a real folder, not as a link.
  EXPECT_TRUE(core::IsDirectoryNotLink(JobsRoot() + "/" + old_job->ID()));
  EXPECT_FALSE(core::Exists(home_.Join(".velmdoc/pdfmathtranslate")));
}

TEST(PrepareJobsRootTest, ChoosesAndMovesFolders) {
  struct Case {
    const char* name;
    bool new_root, legacy, legacy_sibling;
    const char* want_root;  // relative to the data directory
    bool legacy_parent_left;
  };
  // The pdfmathtranslate jobs folder moves only when no jobs folder exists. Its parent is removed
  // only if nothing else remains in it. When both exist, the existing jobs folder is used and the
  // other is left in place.
  const Case cases[] = {
      {"nothing yet", false, false, false, "jobs", false},
      {"legacy only", false, true, false, "jobs", false},
      {"legacy beside other files", false, true, true, "jobs", true},
      {"both present", true, true, false, "jobs", true},
  };
  for (const auto& c : cases) {
    testing::TempDir dir;
    if (c.new_root) {
      ASSERT_TRUE(core::MakeDirs(dir.Join("jobs")));
    }
    if (c.legacy) {
      ASSERT_TRUE(core::MakeDirs(dir.Join("pdfmathtranslate/jobs/a1")));
    }
    if (c.legacy_sibling) WriteAll(dir.Join("pdfmathtranslate/notes.txt"), "keep");
    EXPECT_EQ(PrepareJobsRoot(dir.path()), dir.Join(c.want_root)) << c.name;
    EXPECT_EQ(core::Exists(dir.Join("pdfmathtranslate")), c.legacy_parent_left) << c.name;
    // When both exist nothing moves, so a1 is checked only in the cases where a move is expected.
    if (c.legacy && !c.new_root) {
      EXPECT_TRUE(core::Exists(dir.Join("jobs/a1"))) << c.name;
    }
  }
}

TEST(DownloadNamesTest, NamesFollowTheSourceFileAndKind) {
  struct Case {
    const char* id;
    const char* source;
    const char* kind;
    const char* want;
  };
  // The last extension follows the kind suffix, and kinds other than bilingual and translated are
  // used as given. A source with no extension gets none. An empty source falls back to the job ID
  // plus .pdf.
  const Case cases[] = {
      {"j1", "/papers/paper.v2.pdf", "bilingual", "paper.v2-双语.pdf"},
      {"j1", "/papers/paper.v2.pdf", "translated", "paper.v2-翻译.pdf"},
      {"j1", "/papers/paper.pdf", "mono", "paper-mono.pdf"},
      {"j1", "/papers/README", "bilingual", "README-双语"},
      {"j1", "/tmp/upload-123.pdf", "bilingual", "upload-123-双语.pdf"},
      {"j1", "", "bilingual", "j1-双语.pdf"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(DownloadFileName(c.id, c.source, c.kind), c.want) << c.source << " " << c.kind;
  }
  // A dot in a directory name is not an extension, so splitting dir.v1/notes gives an empty
  // extension.
  EXPECT_EQ(SplitExtension("dir.v1/notes"),
            (std::pair<std::string, std::string>{"dir.v1/notes", ""}));
}

TEST(DownloadNamesTest, UniquePathSkipsEveryTakenName) {
  testing::TempDir dir;
  const std::string want = dir.Join("a-双语.pdf");
  // A name that is free is returned unchanged.
  EXPECT_EQ(*UniqueDownloadPath(want), want);
  WriteAll(want, "1");
  WriteAll(dir.Join("a-双语-2.pdf"), "2");
  // A dangling link still takes its name.
  ASSERT_EQ(::symlink("/nonexistent", dir.Join("a-双语-3.pdf").c_str()), 0);
  // With the plain name, -2 and -3 all taken, the first free suffix is -4.
  EXPECT_EQ(*UniqueDownloadPath(want), dir.Join("a-双语-4.pdf"));
}

}  // namespace
}  // namespace velmdoc::app
