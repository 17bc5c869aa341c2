/*
 * Exercises App's desktop-facing behaviour against the fake framework and windows: the quit
 * confirmation while a PDF translation runs, splash progress and bootstrap, configuration saving
 * with normalisation and validation, file dialogs, update checks, and the login, menu and local
 * API switches. AppTest binds FakeApplication's should_quit hook to App::QuitGuard, so every Quit
 * the App requests is counted only when the guard allows it. BusyModule runs a real pdftranslator
 * Module whose only job blocks in EndlessWorker until its context ends, which keeps the App busy.
 * ManifestServer saves a configuration pointing APIBaseURL at itself, and tests create it after
 * their TempHome and before the App's first update check.
 */
#include "app/app.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <mutex>
#include <thread>

#include "app/updater_setup.h"
#include "core/files.h"
#include "pdftranslator/module.h"
#include "support/temp_dir.h"
#include "unit/app/fake_desktop.h"

namespace velmdoc::app {
namespace {

using namespace std::chrono_literals;
using testing::FakeApplication;
using testing::FakeWindow;
using testing::TempHome;

// An engine worker whose run lasts until the module stops it, so a job stays running.
class EndlessWorker : public pdftranslator::FullPipelineWorker {
 public:
  // Set when RunFull begins, so BusyModule::Run can wait until the job is truly running rather
  // than merely submitted.
  core::OneShot started;

  // Cancelling and health checks always succeed without touching the running job.
  core::Status CancelJob(const core::Context&, const std::string&) override { return core::Ok(); }
  core::Status Health(const core::Context&) override { return core::Ok(); }
  core::Status RunFull(const core::Context& ctx, const pdftranslator::FullPipelineRequest&,
                       const pdftranslator::ProgressCallback&) override {
    started.Set();
    // WaitFor returns true only once the context is done. An hour-long timeout that returns false
    // just waits again, so the run ends only when the module cancels or stops it.
    while (!ctx.WaitFor(std::chrono::hours(1))) {
    }
    // Falls back to kErrCanceled when the context has ended but carries no error of its own.
    return core::Fail(ctx.Err().value_or(core::Error(core::kErrCanceled)));
  }
};

// A real module with one job running on the endless worker.
struct BusyModule {
  // The module stores jobs under dir/jobs and gets fixed engine credentials. The worker is also
  // kept as its own pointer so the test can wait on started.
  explicit BusyModule(const std::string& dir)
      : worker(std::make_shared<EndlessWorker>()),
        module(std::make_shared<pdftranslator::Module>(pdftranslator::ModuleDeps{
            .store = pdftranslator::NewJSONStore(dir + "/jobs"),
            .worker = worker,
            .credentials = []() -> core::Result<pdftranslator::EngineCredentials> {
              return pdftranslator::EngineCredentials{"key", "http://127.0.0.1:9/v1", "m"};
            }})) {}

  // True once the job runs.
  bool Run(const std::string& source) {
    // Submit runs only if Start succeeded. The whole call is false if either fails, or if the
    // worker has not started within five seconds.
    pdftranslator::SubmitRequest request;
    request.SourcePath = source;
    request.OutputKinds = {"translated"};
    const auto bg = core::Context::Background();
    return module->Start(bg).has_value() && module->Submit(bg, request).has_value() &&
           worker->started.WaitFor(5s);
  }

  std::shared_ptr<EndlessWorker> worker;
  std::shared_ptr<pdftranslator::Module> module;
};

struct Emitted {
  std::string name;
  nlohmann::json data;
};

class AppTest : public ::testing::Test {
 protected:
  // The should_quit hook is set before SetFramework so every Quit goes through QuitGuard. app_ is
  // declared last, so mu_ and events_ already exist when its emit callback can fire.
  AppTest() : app_(MakeOptions()) {
    framework_.should_quit = [this] { return app_.QuitGuard(); };
    app_.SetFramework(&framework_);
    app_.SetMainWindow(main_);
    app_.SetSplashWindow(splash_);
  }

  AppOptions MakeOptions() {
    AppOptions o;
    o.emit = [this](const std::string& name, const nlohmann::json& data) {
      std::lock_guard lock(mu_);
      events_.push_back({name, data});
    };
    return o;
  }

  // Returns a copy taken under the lock, so callers can inspect it while the App keeps emitting.
  std::vector<Emitted> events() {
    std::lock_guard lock(mu_);
    return events_;
  }

  TempHome home_;
  FakeApplication framework_;
  std::shared_ptr<FakeWindow> main_ = std::make_shared<FakeWindow>();
  std::shared_ptr<FakeWindow> splash_ = std::make_shared<FakeWindow>();
  std::mutex mu_;
  std::vector<Emitted> events_;
  App app_;
};

// With no job running, QuitApp quits at once and asks no question.
TEST_F(AppTest, QuitWhileIdleAsksNothing) {
  app_.QuitApp();
  EXPECT_EQ(framework_.quits(), 1);
  EXPECT_EQ(framework_.fake_dialogs().questions_asked(), 0);
}

// QuitApp returns while the question is still open, because FakeDialogs::Question blocks until
// Answer. The test therefore waits on asked() before looking at the dialog.
TEST_F(AppTest, QuitWhileTranslatingConfirmsOnceAtATime) {
  velmdoc::testing::TempDir dir;
  velmdoc::testing::WriteAll(dir.Join("paper.pdf"), "%PDF-1.7\n");
  BusyModule busy(dir.path());
  ASSERT_TRUE(busy.Run(dir.Join("paper.pdf")));
  app_.SetPDFTranslatorModule(busy.module);
  auto& dialogs = framework_.fake_dialogs();

  app_.QuitApp();
  ASSERT_TRUE(dialogs.asked().WaitFor(5s));
  EXPECT_EQ(dialogs.last_question().title, "确认退出");
  EXPECT_EQ(dialogs.last_question().message, "有任务正在翻译，退出将中断当前翻译，确定退出吗？");
  app_.QuitApp();  // refused while the dialog shows: no second dialog
  EXPECT_EQ(framework_.quits(), 0);

  dialogs.Answer(desktop::Answer::kNo);
  // "No" keeps running; wait until the guard is free again by asking once more.
  // The first dialog's task clears the guard just after the answer; until then requests are
  // refused. Whatever the timing, exactly one more dialog may open.
  bool asked_again = false;
  auto deadline = std::chrono::steady_clock::now() + 5s;
  while (!asked_again && std::chrono::steady_clock::now() < deadline) {
    app_.QuitApp();
    // questions_asked reaching 2 means the guard let exactly one new dialog open.
    asked_again = dialogs.questions_asked() == 2;
    if (!asked_again) std::this_thread::yield();
  }
  ASSERT_TRUE(asked_again);
  EXPECT_EQ(framework_.quits(), 0);

  dialogs.Answer(desktop::Answer::kYes);
  // The quit runs after the answer on another thread, so the test waits for the quit signal before
  // counting.
  ASSERT_TRUE(framework_.quit_signal().WaitFor(5s));
  EXPECT_EQ(framework_.quits(), 1);
  EXPECT_EQ(dialogs.questions_asked(), 2);
  app_.QuitApp();  // forced from now on: no more questions
  EXPECT_EQ(framework_.quits(), 2);
  EXPECT_EQ(dialogs.questions_asked(), 2);
}

// Percent clamps to 0 through 100 and truncates rather than rounds. 0.999 gives 99, so 100 appears
// only for 1.0 or more; 1.7 gives 100 and -0.2 gives 0.
TEST_F(AppTest, SplashProgressPercentClamps) {
  struct Case {
    double fraction;
    int percent;
  };
  for (auto c : {Case{1.7, 100}, Case{-0.2, 0}, Case{0.999, 99}, Case{0.5, 50}}) {
    SCOPED_TRACE(c.fraction);
    EXPECT_EQ(Splash::Percent(c.fraction), c.percent);
  }
  // UpdateSplashProgress applies the same clamp, so the last splash script carries '100%'.
  app_.UpdateSplashProgress(1.7);
  ASSERT_FALSE(splash_->scripts().empty());
  EXPECT_NE(splash_->scripts().back().find("'100%'"), std::string::npos);
}

// Reads the number between the last quote before the first "%'" and that "%'". A script containing
// 'x' ... '42%' returns 42.
int PercentIn(const std::string& script) {
  auto end = script.find("%'");
  auto start = script.rfind('\'', end);
  return std::stoi(script.substr(start + 1, end - start - 1));
}

// Bootstrap must last at least 1100 ms. Its progress scripts start at 0, never go down and end at
// 100. The splash's last action is close, the main window is shown then focused, and exactly one
// ready event is emitted.
TEST_F(AppTest, BootstrapNeverMovesBackReachesFullAndShowsTheMainWindow) {
  auto start = std::chrono::steady_clock::now();
  app_.BootstrapApp();
  auto elapsed = std::chrono::steady_clock::now() - start;
  EXPECT_GE(elapsed, 800ms + 300ms);

  int last = -1;
  std::vector<int> shown;
  for (const auto& s : splash_->scripts()) {
    // Only scripts mentioning "progress" carry a percentage to parse.
    if (s.find("progress") == std::string::npos) continue;
    shown.push_back(PercentIn(s));
  }
  ASSERT_GE(shown.size(), 2u);
  EXPECT_EQ(shown.front(), 0);
  for (int p : shown) {
    EXPECT_GE(p, last);
    last = p;
  }
  EXPECT_EQ(shown.back(), 100);
  EXPECT_EQ(splash_->actions().back(), "close");
  EXPECT_EQ(main_->actions(), (std::vector<std::string>{"show", "focus"}));
  auto ev = events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].name, "velmdoc:resources-ready");
  EXPECT_EQ(ev[0].data, nlohmann::json({{"ready", true}}));
}

// OnResourcesReady has already closed the splash and shown the main window. EnterAnyway then adds
// no splash action, emits a second, degraded event and shows and focuses the main window again.
TEST_F(AppTest, EnterAnywayAfterTheSplashClosedOnlyEmitsAndShows) {
  app_.OnResourcesReady();
  auto splash_actions = splash_->actions().size();
  app_.EnterAnyway();
  EXPECT_EQ(splash_->actions().size(), splash_actions) << "the splash is closed once";
  auto ev = events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1].data, nlohmann::json({{"ready", false}, {"degraded", true}}));
  EXPECT_EQ(main_->actions(), (std::vector<std::string>{"show", "focus", "show", "focus"}));
}

// SaveConfig keeps the stored ObsidianVaultPath over the incoming one and normalises a concurrency
// of 100 down to 64. A custom translation endpoint over plain HTTP to a non-loopback address is
// refused, and nothing is stored.
TEST_F(AppTest, SaveConfigKeepsTheStoredVaultAndValidatesModels) {
  config::Config stored = config::DefaultConfig();
  stored.ObsidianVaultPath = "/vaults/mine";
  ASSERT_TRUE(config::Save(stored));

  config::Config incoming = app_.GetConfig();
  incoming.ObsidianVaultPath = "/vaults/other";
  incoming.PdfTranslatorRequestConcurrency = 100;
  ASSERT_TRUE(app_.SaveConfig(incoming));
  config::Config saved = app_.GetConfig();
  EXPECT_EQ(saved.ObsidianVaultPath, "/vaults/mine");
  EXPECT_EQ(saved.PdfTranslatorRequestConcurrency, 64) << "normalised before saving";

  incoming.TranslationCustom = true;
  incoming.TranslationBaseURL = "http://192.168.1.5/v1";
  incoming.TranslationAPIKey = "sk-test";
  incoming.TranslationModels = {"m"};
  auto refused = app_.SaveConfig(incoming);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(), "模型 API 必须使用 HTTPS；本机服务可使用 HTTP");
  EXPECT_FALSE(app_.GetConfig().TranslationCustom) << "nothing saved";
}

// With no scripted answer, every open dialog returns an empty list, which is how cancel shows: an
// empty vector or an empty string. A scripted path comes back unchanged.
TEST_F(AppTest, DialogsCarryTheirTitlesAndFiltersAndCancelIsEmpty) {
  auto& dialogs = framework_.fake_dialogs();
  EXPECT_TRUE(app_.OpenPDFFilesDialog().empty());
  auto opts = dialogs.last_open();
  EXPECT_EQ(opts.title, "选择 PDF 文件");
  ASSERT_EQ(opts.filters.size(), 2u);
  EXPECT_EQ(opts.filters[0].pattern, "*.pdf");
  EXPECT_TRUE(opts.multiple);
  EXPECT_FALSE(opts.directories);

  EXPECT_EQ(app_.OpenOutputDirDialog(), "");
  EXPECT_EQ(dialogs.last_open().title, "选择输出目录");
  EXPECT_TRUE(dialogs.last_open().directories);

  dialogs.SetOpenAnswer({"/data/a"});
  EXPECT_EQ(app_.OpenFolderDialog(), "/data/a");
}

TEST(UpdaterSetupTest, ManifestURLHasExactlyOneSlash) {
  EXPECT_EQ(ManifestURL("https://gw.test"), "https://gw.test/api/app/velmdoc/update-manifest");
  EXPECT_EQ(ManifestURL("https://gw.test///"), "https://gw.test/api/app/velmdoc/update-manifest");
}

// An update server on loopback whose manifest the test sets; the configuration points at it.
class ManifestServer {
 public:
  ManifestServer() {
    server_.set_keep_alive_max_count(1);  // so stop() does not wait out an idle connection
    // The App may ask for the manifest on its own threads too: the answer is shared under a lock.
    server_.Get("/base/api/app/velmdoc/update-manifest",
                [this](const httplib::Request&, httplib::Response& res) {
                  std::lock_guard lock(mu_);
                  res.set_content(body_, "application/json");
                });
    // The port is bound before the listening thread starts, so the port is known and requests
    // cannot arrive before the bind.
    const int port = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    config::Config cfg = config::DefaultConfig();
    // The extra trailing slashes in "/base//" must collapse so requests reach the /base/api/...
    // route registered above.
    cfg.APIBaseURL = "http://127.0.0.1:" + std::to_string(port) + "/base//";
    EXPECT_TRUE(config::Save(cfg));
  }
  // Stop may run twice: the second server stop finds nothing, and the join is skipped once the
  // thread is no longer joinable.
  ~ManifestServer() { Stop(); }

  void Answer(std::string text) {
    std::lock_guard lock(mu_);
    body_ = std::move(text);
  }
  void Stop() {
    server_.stop();
    if (thread_.joinable()) thread_.join();
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  std::mutex mu_;
  std::string body_;  // guarded by mu_
};

// 9.0.0 is newer than the current 1.2.20, so an update is offered with the metadata's downloadUrl;
// the string "true" leaves mandatory false. 1.0.0 offers nothing, and the JSON then omits both
// release and error. A stopped server yields no update and a non-empty error.
TEST(CheckForUpdateTest, MapsTheManifestExchange) {
  TempHome home;
  ManifestServer server;
  App app(AppOptions{});
  app.SetUpdater(MakeUpdaterSetup());

  server.Answer(R"({"version":"9.0.0","notes":"n","artifacts":[{"url":"/f.bin"}],)"
                R"("metadata":{"downloadUrl":"https://dl.test/x","mandatory":"true"}})");
  CheckResult found = app.CheckForUpdate();
  EXPECT_TRUE(found.updateAvailable) << found.error;
  ASSERT_TRUE(found.release);
  EXPECT_EQ(found.release->version, "9.0.0");
  EXPECT_EQ(found.release->downloadUrl, "https://dl.test/x");
  EXPECT_FALSE(found.release->mandatory) << "the text \"true\" is not a bool";
  EXPECT_EQ(nlohmann::json(found)["currentVersion"], "1.2.20");

  server.Answer(R"({"version":"1.0.0"})");
  CheckResult none = app.CheckForUpdate();
  EXPECT_FALSE(none.updateAvailable);
  EXPECT_FALSE(nlohmann::json(none).contains("release"));
  EXPECT_FALSE(nlohmann::json(none).contains("error"));

  server.Stop();
  CheckResult unreachable = app.CheckForUpdate();
  EXPECT_FALSE(unreachable.updateAvailable);
  EXPECT_FALSE(unreachable.error.empty());
}

// "Skip this version" holds across restarts, and only for that version.
TEST(CheckForUpdateTest, ASkippedVersionIsNotOfferedAgainButANewerOneIs) {
  TempHome home;
  ManifestServer server;
  server.Answer(R"({"version":"9.0.0","artifacts":[{"url":"/f.bin"}]})");
  {
    App app(AppOptions{});
    app.SetUpdater(MakeUpdaterSetup());
    ASSERT_TRUE(app.CheckForUpdate().updateAvailable);
    ASSERT_TRUE(app.SkipUpdate("9.0.0"));
    CheckResult skipped = app.CheckForUpdate();
    EXPECT_FALSE(skipped.updateAvailable);
    EXPECT_TRUE(skipped.error.empty()) << skipped.error;
  }
  App restarted(AppOptions{});
  restarted.SetUpdater(MakeUpdaterSetup());
  EXPECT_FALSE(restarted.CheckForUpdate().updateAvailable);
  // FindUpdate succeeds but holds no release, so a skipped version is not an error at this level
  // either.
  auto found = restarted.FindUpdate(core::Context::Background());
  ASSERT_TRUE(found) << found.error().text();
  EXPECT_FALSE(found->has_value());

  server.Answer(R"({"version":"9.0.1","artifacts":[{"url":"/f.bin"}]})");
  CheckResult newer = restarted.CheckForUpdate();
  EXPECT_TRUE(newer.updateAvailable) << newer.error;
  ASSERT_TRUE(newer.release);
  EXPECT_EQ(newer.release->version, "9.0.1");
}

}  // namespace
}  // namespace velmdoc::app

namespace velmdoc::app {
namespace {

// XDG_CONFIG_HOME and XDG_DATA_HOME point into the temporary home, so the autostart and
// file-action desktop entries land there.
TEST_F(AppTest, SaveConfigSwitchesLaunchAtLoginMenuAndLocalAPI) {
  testing::ScopedEnv config_home("XDG_CONFIG_HOME", home_.Join("cfg"));
  testing::ScopedEnv data_home("XDG_DATA_HOME", home_.Join("data"));
  const std::string autostart = home_.Join("cfg/autostart/velmdoc.desktop");
  const std::string actions = home_.Join("data/applications/velmdoc-file-actions.desktop");

  config::Config cfg = config::DefaultConfig();
  cfg.LaunchAtLogin = true;
  cfg.ContextMenuEnabled = true;
  cfg.CLIEnabled = true;
  // Turning all three switches on writes both desktop entries and opens the local API on a chosen
  // port above 0. The CLI status then reports that port, a 48-character token and the loopback
  // base URL.
  ASSERT_TRUE(app_.SaveConfig(cfg));
  EXPECT_TRUE(core::Exists(autostart));
  EXPECT_TRUE(core::Exists(actions));
  const int port = app_.LocalAPIPort();
  ASSERT_GT(port, 0);
  agentapi::CLIStatus status = app_.GetCLIStatus();
  EXPECT_EQ(status.port, port) << "the chosen port is saved";
  EXPECT_EQ(status.token.size(), 48u);
  EXPECT_EQ(status.baseUrl, "http://127.0.0.1:" + std::to_string(port));
  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/health", {{"X-Velmdoc-Token", status.token}});
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);

  cfg = app_.GetConfig();
  cfg.LaunchAtLogin = false;
  cfg.ContextMenuEnabled = false;
  cfg.CLIEnabled = false;
  ASSERT_TRUE(app_.SaveConfig(cfg));
  EXPECT_FALSE(core::Exists(autostart));
  EXPECT_FALSE(core::Exists(actions));
  EXPECT_EQ(app_.LocalAPIPort(), 0);
  // httplib's result tests false when no connection can be made, which shows the local API port is
  // closed.
  EXPECT_FALSE(client.Get("/health", {{"X-Velmdoc-Token", status.token}})) << "port closed";
}

}  // namespace
}  // namespace velmdoc::app
