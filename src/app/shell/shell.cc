/*
 * Runs the desktop process from start to exit. It builds the App and binds it to the registry. It
 * then picks a framework: a GTK window when there is a display and no --serve, otherwise a served
 * browser backend on the given port and data directory. Next it creates the splash and then the
 * hidden main window, with tray, menu and close hook, and enters the run loop. The registry,
 * events, task group and updater are locals captured by reference in many callbacks, so they must
 * outlive Run. After Run, tasks are joined, the framework is detached from the App and child
 * processes are killed.
 */
#include "app/shell/shell.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <iostream>

#include "app/agent_local_source.h"
#include "app/agent_runtime_resources.h"
#include "app/app.h"
#include "app/bindings.h"
#include "app/shell/updater_page.h"
#include "app/shell/updater_window.h"
#include "app/updater_setup.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "cmdline/version.h"
#include "core/gofmt.h"
#include "core/task_group.h"
#include "desktop/gtk_backend.h"
#include "desktop/serve/serve_application.h"
#include "frontend/assets.h"
#include "i18n/i18n.h"
#include "logging/std_log.h"
#include "platform/process.h"

namespace velmdoc::embedded::app_resources {
std::optional<std::string_view> Find(std::string_view path);
}

namespace velmdoc::app {
namespace {

using desktop::MenuItem;
using Role = desktop::MenuItem::Role;

// main is null until the main window is created. The second-instance callback captures it by
// reference before that happens.
void ShowMainWindow(const std::shared_ptr<desktop::Window>& main) {
  if (!main) return;
  main->Show();
  main->Restore();
  main->Focus();
}

// The language the configuration names, or empty.
std::string ConfiguredLocale() {
  // A configuration that fails to load gives an empty locale, and DetermineLocale then uses the
  // system's.
  auto cfg = config::Load();
  return cfg ? cfg->Locale : std::string();
}

std::string DetermineLocale(const std::string& configured) {
  return configured.empty() ? i18n::DetectSystemLocale() : configured;
}

// The splash page takes its language from its address, the configured one as the main page
// does (the page's own default without one). Only a plain language tag goes into the address.
std::string SplashURL(const std::string& configured) {
  // Tags of up to 35 letters, digits, '-' or '_' are accepted. For example, "zh-CN" gives
  // "/splash.html?locale=zh-CN", while "en US" contains a space and gives "/splash.html". The cast
  // to unsigned char keeps isalnum defined for bytes above 127.
  const bool plain = !configured.empty() && configured.size() <= 35 &&
                     std::all_of(configured.begin(), configured.end(), [](unsigned char c) {
                       return std::isalnum(c) || c == '-' || c == '_';
                     });
  return plain ? "/splash.html?locale=" + configured : "/splash.html";
}

// The main window is created hidden. It is shown through the tray, a second instance, or the App
// once it has the window.
desktop::WindowOptions MainWindowOptions() {
  desktop::WindowOptions o;
  o.name = "main";
  o.title = "Velmdoc";
  o.width = 920;
  o.height = 620;
  o.min_width = 720;
  o.min_height = 520;
  o.url = "/";
  o.frameless = true;
  o.hidden = true;
  o.zoom = 1.0;
  o.enable_file_drop = true;
  return o;
}

// Page events are allowed on the splash so it can send "splash:retry" and "splash:enter".
desktop::WindowOptions SplashWindowOptions(const std::string& configured_locale) {
  desktop::WindowOptions o;
  o.name = "splash";
  o.title = "Velmdoc";
  o.width = 920;
  o.height = 620;
  o.min_width = 720;
  o.min_height = 520;
  o.url = SplashURL(configured_locale);
  o.always_on_top = true;
  o.resizable = false;
  o.frameless = true;
  o.allow_page_events = true;
  return o;
}

// The check item keeps a reference to updater, which lives in RunDesktop for the whole run loop.
std::vector<MenuItem> BuildMenu(const std::string& locale, UpdaterWindow& updater) {
  MenuItem check{Role::kNormal, i18n::T(locale, "menu.checkUpdate"), nullptr, {}};
  check.on_click = [&updater] { updater.OpenAndCheck(); };
  MenuItem velmdoc{Role::kSubmenu, "Velmdoc", nullptr, {}};
  velmdoc.children = {
      {Role::kAbout, "", nullptr, {}},      std::move(check),
      {Role::kSeparator, "", nullptr, {}},  {Role::kServices, "", nullptr, {}},
      {Role::kSeparator, "", nullptr, {}},  {Role::kHide, "", nullptr, {}},
      {Role::kHideOthers, "", nullptr, {}}, {Role::kUnhide, "", nullptr, {}},
      {Role::kSeparator, "", nullptr, {}},  {Role::kQuit, "", nullptr, {}},
  };
  // The top level holds two entries: the application submenu and the standard edit menu.
  return {std::move(velmdoc), {Role::kEditMenu, "", nullptr, {}}};
}

// The tray's texts follow the locale like the menu's.
void SetupSystemTray(desktop::Application& framework, const std::shared_ptr<desktop::Window>& main,
                     const std::string& locale) {
  // Without a tray from the framework, no tray is set up and nothing else is affected.
  auto tray = framework.NewTray();
  if (!tray) return;
  // The icon is set only when the embedded resource exists and is not empty.
  if (auto icon = embedded::app_resources::Find("tray.png"); icon && !icon->empty()) {
    tray->SetIcon(std::string(*icon));
  }
  tray->SetTooltip("Velmdoc");
  tray->SetMenu({
      {Role::kNormal, i18n::T(locale, "tray.showMain"), [main] { ShowMainWindow(main); }, {}},
      {Role::kSeparator, "", nullptr, {}},
      {Role::kNormal, i18n::T(locale, "tray.quit"), [&framework] { framework.Quit(); }, {}},
  });
  tray->OnClick([main] {
    if (main->IsVisible()) {
      main->Hide();
    } else {
      ShowMainWindow(main);
    }
  });
}

// Closing the main window hides it when close_to_tray is set (read afresh; defaults keep it on).
void RegisterCloseBehavior(const std::shared_ptr<desktop::Window>& main) {
  // The handler belongs to the window, so it holds a weak pointer; a strong capture would make the
  // window keep itself alive.
  std::weak_ptr<desktop::Window> weak = main;
  main->OnClosing([weak] {
    auto cfg = config::Load();
    // A configuration that fails to load uses the default's setting. The handler returns false
    // when close_to_tray is off, and true after hiding the window.
    bool to_tray = cfg ? cfg->CloseToTray : config::DefaultConfig().CloseToTray;
    if (!to_tray) return false;
    if (auto w = weak.lock()) w->Hide();
    return true;
  });
}

// Test builds name an environment variable that replaces the build's key; others name none.
std::string UpdatePublicKey() {
  // When the macro names no variable, or the variable is unset or empty, the built-in key is used.
  constexpr std::string_view env = VELMDOC_UPDATE_KEY_ENV;
  if (!env.empty()) {
    if (const char* key = std::getenv(env.data()); key != nullptr && *key != '\0') return key;
  }
  return VELMDOC_UPDATE_PUBLIC_KEY;
}

}  // namespace

// argv[0] is skipped and unknown arguments are ignored. --port needs a value of 1 to 5 digits that
// is at most 65535. "--port 08080" gives 8080. "--port 70000", "--port -1" and a missing value
// give nullopt.
std::optional<ShellArgs> ParseShellArgs(const std::vector<std::string>& argv) {
  ShellArgs out;
  for (std::size_t i = 1; i < argv.size(); ++i) {
    if (argv[i] == "--serve") {
      out.serve = true;
    } else if (argv[i] == "--port") {
      if (i + 1 >= argv.size()) return std::nullopt;
      const std::string& v = argv[++i];
      if (v.empty() || v.size() > 5 || v.find_first_not_of("0123456789") != std::string::npos) {
        return std::nullopt;
      }
      out.port = std::stoi(v);
      if (out.port > 65535) return std::nullopt;
    }
  }
  return out;
}

int RunDesktop(const cmdline::LaunchArgs& args, const ShellArgs& shell) {
  bridge::Registry registry;
  bridge::Events events;
  core::TaskGroup tasks;

  const std::string configured_locale = ConfiguredLocale();
  const std::string locale = DetermineLocale(configured_locale);
  const std::string updater_page = UpdaterPage(locale);
  auto emit = [&events](const std::string& name, const nlohmann::json& data) {
    events.Emit(name, data);
  };
  UpdaterWindow updater(locale, emit, tasks);

  AppOptions app_options;
  // Every App event passes through the updater first and then goes to the front end. The updater's
  // own emit goes straight to the events.
  app_options.emit = [&events, &updater](const std::string& name, const nlohmann::json& data) {
    updater.Observe(name, data);
    events.Emit(name, data);
  };
  app_options.error_report_dsn = VELMDOC_ERROR_REPORT_DSN;
  app_options.engine_assets_url = VELMDOC_ENGINE_ASSETS_URL;
  // The agent runtime comes from the resource installer; for development a local folder can
  // stand in for the gateway's archive.
  if (const char* source = std::getenv("VELMDOC_AGENT_RUNTIME_SOURCE"); source && *source) {
    app_options.agent_resources = LocalFolderRuntime(source);
  } else {
    app_options.agent_resources = InstallerRuntimeResources();
  }
  app_options.update_public_key = UpdatePublicKey();
  // The restart arguments carry --serve and --tray-only, so a restart comes back in the same mode.
  if (shell.serve) app_options.restart_args.push_back("--serve");
  if (args.TrayOnly) app_options.restart_args.push_back("--tray-only");
  app_options.locale = locale;
  App app(app_options);
  BindApp(app, registry);

  std::shared_ptr<desktop::Window> main;
  desktop::ApplicationOptions options;
  options.name = std::string(cmdline::kAppName);
  options.description =
      core::Sprintf("版本 %s\n\nPDF 学术翻译与 Velmpilot", std::string(cmdline::kAppVersion));
  options.single_instance_id = "com.tollard.velmdoc";
  options.on_second_instance = [&main] { ShowMainWindow(main); };
  options.should_quit = [&app] { return app.QuitGuard(); };
  // The updater page is built once, with the start-up locale, and served from memory. Every other
  // path goes to the embedded front end.
  options.assets = [&updater_page](std::string_view path) -> std::optional<std::string_view> {
    if (path == kUpdaterPagePath) return updater_page;
    return embedded::frontend::Find(path);
  };
  options.registry = &registry;
  options.events = &events;
  options.on_startup = [&app](const core::Context& ctx) { app.ServiceStartup(ctx); };
  options.on_shutdown = [&app] { app.ServiceShutdown(); };

  auto data_dir = config::AppDataDir();
  std::unique_ptr<desktop::Application> framework;
  // GTK is tried only without --serve, with a named display and a loaded backend that reports one
  // available. Any other case falls back to the served application.
  if (!shell.serve && desktop::DisplayNamed()) {
    const desktop::GtkBackend* gtk = desktop::LoadGtkBackend();
    if (gtk && gtk->display_available()) {
      framework = gtk->create(options, {data_dir.value_or("")});
    }
  }
  if (!framework) {
    // The served application cannot run without a data directory, so the process ends with 1. GTK
    // receives an empty directory instead.
    if (!data_dir) {
      std::cerr << "Error: " << data_dir.error().text() << std::endl;
      return 1;
    }
    framework = desktop::NewServeApplication(options, {shell.port, *data_dir});
  }
  app.SetFramework(framework.get());

  updater.Attach(*framework, app);
  framework->SetMenu(BuildMenu(locale, updater));

  // The splash is created and shown before the main window exists.
  auto splash = framework->NewWindow(SplashWindowOptions(configured_locale));
  splash->Show();
  app.SetSplashWindow(splash);
  main = framework->NewWindow(MainWindowOptions());
  app.SetMainWindow(main);
  SetupSystemTray(*framework, main, locale);
  RegisterCloseBehavior(main);
  if (args.TrayOnly) main->Hide();
  main->OnFilesDropped([](const std::vector<std::string>& paths) {
    logging::StdLogf("[drop] WindowFilesDropped: %d files (ignored on Velmdoc)",
                     static_cast<int>(paths.size()));
  });
  app.SetUpdater(MakeUpdaterSetup());
  app.SetUpdaterWindow([&updater] { updater.Show(); });
  framework->OnPageEvent("splash:retry", [&app](const nlohmann::json&) { app.RetryResources(); });
  framework->OnPageEvent("splash:enter", [&app](const nlohmann::json&) { app.EnterAnyway(); });

  // A Run error is printed. Shutdown then continues through joining tasks, detaching the framework
  // and killing child processes.
  if (auto run = framework->Run(); !run) std::cerr << "Error: " << run.error().text() << std::endl;
  tasks.JoinAll();
  // The App is detached before framework is destroyed on return, so it keeps no pointer to a
  // destroyed framework.
  app.SetFramework(nullptr);
  platform::KillAll();
  return 0;
}

}  // namespace velmdoc::app
