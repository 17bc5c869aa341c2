/*
 * Builds the application object and its services, wiring each service's event callback back to
 * App::Emit. It also handles windows, quitting and the splash window. The framework, main window,
 * updater and context are guarded by mu_, and Emit drops events until a framework is set. Quitting
 * while a PDF translation is busy asks the user on a background task. On yes, that task sets
 * force_quit_ and quits again on the framework's thread, where QuitGuard then lets the quit
 * through.
 */
#include "app/app.h"

#include <filesystem>

#include "platform/shell.h"

namespace velmdoc::app {

namespace {

// Options for the PDF translator: its event sink, file and folder openers, engine settings, and a
// check that the translation feature's resources are present.
PDFTranslationOptions MakePDFOptions(
    App& app, const AppOptions& options,
    std::function<void(const std::string&, const nlohmann::json&)> emit) {
  PDFTranslationOptions o;
  o.emit = std::move(emit);
  o.open_file = [](const std::string& path) {
    // A file that cannot be opened is ignored, since the copy stays in Downloads either way.
    core::IgnoreError(platform::OpenWithDefault(path), "the copy stays in Downloads either way");
  };
  o.open_folder = [&app](const std::string& path) { app.OpenDirectory(path); };
  o.assets_url = options.engine_assets_url;
  o.start_engines = options.start_pdf_engines;
  // Only success matters here, so the feature result is reduced to a Status.
  o.ensure_feature = [&app]() -> core::Status {
    TRY(app.EnsureFeatureResources(resources::kFeaturePDFTranslate));
    return core::Ok();
  };
  return o;
}

signin::ServiceOptions MakeSignInOptions(
    std::function<void(const std::string&, const nlohmann::json&)> emit) {
  signin::ServiceOptions o;
  o.open_browser = [](const std::string& url) { return platform::OpenWithDefault(url); };
  o.emit = std::move(emit);
  return o;
}

// Where development checkouts of outside programs are looked for.
std::string WorkingDir() {
  std::error_code ec;
  std::filesystem::path cwd = std::filesystem::current_path(ec);
  // An empty string when the current folder cannot be read.
  return ec ? std::string() : cwd.string();
}

}  // namespace

// MakePDFOptions reads options_ for the assets URL and the engine switch. The event lambdas only
// capture this and are called later, not during construction.
App::App(AppOptions options)
    : options_(std::move(options)),
      pdf_(MakePDFOptions(
          *this, options_,
          [this](const std::string& name, const nlohmann::json& data) { Emit(name, data); })),
      signin_(MakeSignInOptions(
          [this](const std::string& name, const nlohmann::json& data) { Emit(name, data); })),
      agent_([this](const std::string& name, const nlohmann::json& data) { Emit(name, data); },
             [this] { return AppContext(); }),
      local_api_(std::make_shared<agentapi::NoConversionBackend>()),
      translate_(WorkingDir()),
      cli_turns_([this] {
        cliagent::TurnsOptions o;
        o.emit = [this](const std::string& name, const nlohmann::json& data) { Emit(name, data); };
        return o;
      }()) {}

// Waits for spawned tasks, such as the quit dialog and resource retries, before the members they
// use are destroyed.
App::~App() { tasks_.JoinAll(); }

void App::SetFramework(desktop::Application* framework) {
  std::lock_guard lock(mu_);
  framework_ = framework;
}

void App::SetSplashWindow(std::shared_ptr<desktop::Window> window) {
  splash_.SetWindow(std::move(window));
}

void App::SetMainWindow(std::shared_ptr<desktop::Window> window) {
  std::lock_guard lock(mu_);
  main_window_ = std::move(window);
}

void App::SetUpdater(std::optional<UpdaterSetup> updater) {
  std::lock_guard lock(mu_);
  updater_ = std::move(updater);
}

void App::SetPDFTranslatorModule(std::shared_ptr<pdftranslator::Module> module) {
  pdf_.SetModule(std::move(module));
}

core::Context App::AppContext() const {
  std::lock_guard lock(mu_);
  // Falls back to the background context until one is set.
  return ctx_.value_or(core::Context::Background());
}

void App::Emit(const std::string& name, const nlohmann::json& data) {
  // Events are dropped until a framework is set, and when no emit option was given.
  if (Framework() == nullptr) return;
  if (options_.emit) options_.emit(name, data);
}

desktop::Application* App::Framework() const {
  std::lock_guard lock(mu_);
  return framework_;
}

std::shared_ptr<desktop::Window> App::MainWindow() const {
  std::lock_guard lock(mu_);
  return main_window_;
}

void App::ShowAndFocusMain() {
  auto main = MainWindow();
  if (!main) return;
  main->Show();
  main->Focus();
}

bool App::IsBusy() { return pdf_.Busy(); }

void App::QuitApp() {
  desktop::Application* framework = Framework();
  if (framework != nullptr) framework->Quit();
}

bool App::QuitGuard() {
  // force_quit_ is set only after the user confirmed, so the second quit request passes here.
  if (force_quit_ || !IsBusy()) return true;
  bool expected = false;
  // Only one quit dialog runs at a time; a quit request while it is open is refused.
  if (!quit_dialog_open_.compare_exchange_strong(expected, true)) return false;
  bool started = tasks_.Spawn([this] {
    bool yes = ConfirmQuitDialog();
    quit_dialog_open_ = false;
    if (!yes) return;
    force_quit_ = true;
    desktop::Application* framework = Framework();
    // Quit is dispatched to the framework rather than called from the dialog's task thread.
    if (framework != nullptr) framework->Dispatch([framework] { framework->Quit(); });
  });
  // If the task could not start, the flag is reset so a later quit can ask again.
  if (!started) quit_dialog_open_ = false;
  // The first quit request while busy is always refused; the quit happens later, if the user
  // confirms.
  return false;
}

bool App::ConfirmQuitDialog() {
  desktop::Application* framework = Framework();
  if (framework == nullptr) return false;
  desktop::QuestionOptions q{"确认退出", "有任务正在翻译，退出将中断当前翻译，确定退出吗？"};
  return framework->dialogs().Question(q) == desktop::Answer::kYes;
}

void App::OnResourcesReady() {
  Emit("velmdoc:resources-ready", {{"ready", true}});
  if (splash_.IsOpen()) splash_.Close();
  ShowAndFocusMain();
}

void App::EnterAnyway() {
  // Enters the main window without resources and marks the state as degraded.
  Emit("velmdoc:resources-ready", {{"ready", false}, {"degraded", true}});
  if (splash_.IsOpen()) splash_.Close();
  ShowAndFocusMain();
}

void App::RetryResources() {
  // The bootstrap runs on a spawned task, so the caller returns at once.
  tasks_.Spawn([this] { BootstrapApp(); });
}

void App::UpdateSplashProgress(double fraction) { splash_.SetProgress(fraction); }

void App::ShowSplashError() {
  if (splash_.IsOpen()) splash_.ShowError();
}

}  // namespace velmdoc::app
