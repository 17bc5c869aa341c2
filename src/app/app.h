// App: the one service bound to the front end. Its start-up and shutdown hooks bring the
// subsystems up and down; its bound methods are grouped in one source file per group
// (app_config.cc, app_dialogs.cc, app_version.cc, ...).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "agent/runtime_resources.h"
#include "agent/supervisor.h"
#include "agentapi/local_api.h"
#include "app/app_agent.h"
#include "app/app_info.h"
#include "app/pdf_translation.h"
#include "app/splash.h"
#include "cliagent/discovery.h"
#include "cliagent/turns.h"
#include "config/config.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task_group.h"
#include "desktop/application.h"
#include "desktop/updater/manifest.h"
#include "net/http.h"
#include "resources/features.h"
#include "signin/service.h"
#include "translate/service.h"

namespace velmdoc::app {

// Delivers a native event to every page.
using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;

struct AppOptions {
  EventSink emit;
  std::string error_report_dsn;
  // Where engine assets are downloaded from; empty: local archives only.
  std::string engine_assets_url;
  // Starts the PDF translation engines; the real ones when unset.
  decltype(PDFTranslationOptions::start_engines) start_pdf_engines;
  // Whether the engine search finds a PDF engine (the built-in one, say) without the installer;
  // then PDF translation needs no components. The real search when unset.
  std::function<bool()> pdf_engine_found;
  // The updater's signing public key (base64 of the raw ed25519 key; a build setting).
  std::string update_public_key;
  // Arguments the new executable is started with after an update (the program name aside).
  std::vector<std::string> restart_args;
  // The language of the texts the updater page gets from the native side.
  std::string locale;
  // Splash bootstrap pacing; tests shorten them.
  std::chrono::milliseconds bootstrap_tick{80};
  std::chrono::milliseconds bootstrap_min_duration{800};
  std::chrono::milliseconds bootstrap_final_pause{300};
  // The resource installer's part in the agent runtime; unset parts leave it uninstallable.
  agent::RuntimeResources agent_resources;
  // The agent service's limits and output sink; tests shorten the limits.
  agent::SupervisorOptions agent_supervisor;
};

// The updater as configured at start-up; absent when its set-up failed.
struct UpdaterSetup {
  desktop::updater::EndpointOptions endpoint;
  std::shared_ptr<net::Client> client;
};

class App {
 public:
  explicit App(AppOptions options);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Wiring by the entry point, before the run loop.
  void SetFramework(desktop::Application* framework);
  void SetSplashWindow(std::shared_ptr<desktop::Window> window);
  void SetMainWindow(std::shared_ptr<desktop::Window> window);
  void SetUpdater(std::optional<UpdaterSetup> updater);
  // Shows the updater window when an install starts (desktop mode).
  void SetUpdaterWindow(std::function<void()> show);

  // Framework hooks.
  void ServiceStartup(const core::Context& ctx);
  void ServiceShutdown();
  // The should-quit hook: true allows the quit.
  bool QuitGuard();

  // Shell and configuration.
  config::Config GetConfig();
  core::Status SaveConfig(config::Config incoming);
  bool IsBusy();
  void QuitApp();
  void OnResourcesReady();
  void EnterAnyway();
  void RetryResources();
  void UpdateSplashProgress(double fraction);
  void ShowSplashError();

  // Dialogs and shell helpers.
  std::vector<std::string> OpenWordFilesDialog();
  std::vector<std::string> OpenPDFFilesDialog();
  std::vector<std::string> OpenTxtFilesDialog();
  std::vector<std::string> OpenHtmlFilesDialog();
  std::vector<std::string> OpenEpubFilesDialog();
  std::vector<std::string> OpenPptxFilesDialog();
  std::vector<std::string> OpenExcelFilesDialog();
  std::vector<std::string> OpenMarkdownFilesDialog();
  std::vector<std::string> OpenAllFilesDialog();
  std::vector<std::string> OpenBilingualDocumentDialog();
  std::string OpenFolderDialog();
  std::string OpenOutputDirDialog();
  std::string GetSuggestedOutputDir();
  void OpenDirectory(const std::string& path);
  void RevealPath(const std::string& path);
  void OpenInBrowser(const std::string& path);
  void OpenURL(const std::string& url);
  void ToggleMaximise();
  void MinimiseWindow();
  void StartWindowMove();
  // Like the window's close button: the closing hook decides between hiding and quitting.
  void CloseWindow();

  // The agent local API's settings, from a freshly loaded configuration.
  agentapi::CLIStatus GetCLIStatus();
  // The port the agent local API listens on; 0 when it is off.
  int LocalAPIPort() const { return local_api_.port(); }
  // Model service settings (app_model_settings.cc). Returns the notice to show, maybe empty.
  core::Result<std::string> SaveModelSettings(config::Config incoming);
  // The agent service's restart, once an agent supervisor exists; model settings that change
  // the agent's service call it.
  void SetAgentRestarter(std::function<core::Status()> restart);
  // The context bound methods run their gateway calls under.
  core::Context CallContext() const { return AppContext(); }

  // Downloaded components per feature ("pdf-translate", "agent"), with
  // "velmdoc:resource-progress" events; the result's JSON form.
  core::Result<nlohmann::json> EnsureFeatureResources(const std::string& feature);
  core::Result<nlohmann::json> EnsureResources();
  // {feature, ready, slots: [{slot, ready, error}]}: what is installed now, nothing fetched.
  core::Result<nlohmann::json> FeatureResourcesStatus(const std::string& feature);
  // The agent runtime found beside the executable: the agent's slot is then never installed.
  void SetAgentDevRuntime(std::string entry, std::string claude);

  // Version and updates.
  AppInfo GetAppInfo();
  CheckResult CheckForUpdate();
  // The updater's check: the release on offer, nullopt for none or for the skipped version.
  core::Result<std::optional<desktop::updater::Release>> FindUpdate(const core::Context& ctx);
  // Later checks do not offer `version` (a newer one is offered again).
  core::Status SkipUpdate(const std::string& version);
  // Checks, downloads, verifies and installs beside the running version, with
  // "velmdoc:update-progress" events; no update is not an error, and neither is a cancel
  // (CancelUpdate, or shutdown), which leaves the running version as it was.
  core::Status InstallUpdate();
  // Stops the install that runs now, if any.
  void CancelUpdate();
  // Starts the installed update and quits through the normal shutdown.
  core::Status RestartAfterUpdate();

  // The splash bootstrap (runs on the calling thread; RetryResources runs it on a task).
  void BootstrapApp();
  // The quit confirmation; blocks until answered.
  bool ConfirmQuitDialog();

  // Sign-in and the gateway session (bound in app_signin.cc).
  signin::Service& SignIn() { return signin_; }
  // The built-in agent (app_agent.cc); its dialogs are the App's.
  AgentControl& Agent() { return agent_; }
  core::Result<std::vector<std::string>> AgentImportMCP();
  std::vector<std::string> AgentSelectContext(bool directory_mode);
  core::Status AgentOpenSkills();
  // The folder picker for an Obsidian vault; the choice is stored in the configuration.
  core::Result<std::string> ChooseObsidianVault();

  // The agent runtime choice and the command-line agents (app_cli_agents.cc).
  // {"current", "runtimes": [{id, name, available, version, path, description, error?}]}.
  nlohmann::json GetAgentRuntimes();
  core::Status SetAgentRuntime(const std::string& id);
  cliagent::Turns& CLITurns() { return cli_turns_; }

  // PDF translation: its operations are bound to the front end.
  PDFTranslation& PDF() { return pdf_; }
  // Records a PDF translation module made elsewhere (the quit guard asks it whether it is busy).
  void SetPDFTranslatorModule(std::shared_ptr<pdftranslator::Module> module);

 private:
  std::vector<std::string> FilesDialog(const std::string& title,
                                       std::vector<desktop::FileFilter> filters);
  std::string FolderDialog(const std::string& title);
  void Emit(const std::string& name, const nlohmann::json& data);
  void ShowAndFocusMain();
  std::shared_ptr<desktop::Window> MainWindow() const;
  desktop::Application* Framework() const;
  // Launch at login, the file-manager entries and the agent local API follow the settings.
  void SyncIntegrationsFromConfig(config::Config cfg);
  // Start-up's agent step: manager, supervisor, development runtime, restarter.
  void SetUpAgent();
  core::Context AppContext() const;
  // InstallUpdate's steps under its cancellable context.
  core::Status RunInstall(const core::Context& ctx);
  core::Result<nlohmann::json> EnsureDependencies(std::vector<resources::Dependency> deps);
  bool AgentRuntimeBesideExecutable() const;
  // `deps` without the components that something found on this machine makes unnecessary.
  std::vector<resources::Dependency> StillNeeded(std::vector<resources::Dependency> deps) const;

  const AppOptions options_;
  core::TaskGroup tasks_;

  mutable std::mutex mu_;
  desktop::Application* framework_ = nullptr;     // guarded by mu_
  std::shared_ptr<desktop::Window> main_window_;  // guarded by mu_
  std::optional<core::Context> ctx_;              // guarded by mu_
  std::optional<UpdaterSetup> updater_;           // guarded by mu_
  std::function<core::Status()> restart_agent_;   // guarded by mu_
  std::string agent_dev_entry_;                   // guarded by mu_
  std::string agent_dev_claude_;                  // guarded by mu_
  std::string installed_update_;                  // guarded by mu_: the new executable
  std::optional<core::Context> update_ctx_;       // guarded by mu_: the running install's
  std::function<void()> show_updater_;            // guarded by mu_

  Splash splash_;
  PDFTranslation pdf_;
  signin::Service signin_;
  AgentControl agent_;
  agentapi::LocalAPI local_api_;
  translate::Service translate_;
  std::atomic<bool> resource_bootstrap_running_ = false;
  std::atomic<bool> quit_dialog_open_ = false;
  std::atomic<bool> force_quit_ = false;
  cliagent::VersionCache cli_versions_;
  // Last: its tasks emit through this object until they are joined.
  cliagent::Turns cli_turns_;
};

}  // namespace velmdoc::app
