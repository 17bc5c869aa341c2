#include "app/bindings.h"

#include "config/config_json.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// A cancelled file dialog reaches the front end as null, not as an empty list.
json PathsOrNull(const std::vector<std::string>& paths) {
  return paths.empty() ? json(nullptr) : json(paths);
}

}  // namespace

void BindApp(App& app, bridge::Registry& r) {
  constexpr std::string_view kService = "App";
  r.BindRaw(kService, "GetConfig",
            [&app](const json&) -> core::Result<json> { return json(config::ToJSON(app.GetConfig())); });
  r.BindRaw(kService, "SaveConfig", [&app](const json& args) -> core::Result<json> {
    if (!args.is_array() || args.size() != 1) return core::Fail(bridge::kErrInvalidArguments);
    auto cfg = config::FromJSON(args[0]);
    if (!cfg) return core::Fail(core::Error::Wrap(bridge::kErrInvalidArguments.text, cfg.error()));
    TRY(app.SaveConfig(*std::move(cfg)));
    return json(nullptr);
  });
  r.Bind(kService, "IsBusy", [&app] { return app.IsBusy(); });
  r.Bind(kService, "QuitApp", [&app] { app.QuitApp(); });
  r.Bind(kService, "OnResourcesReady", [&app] { app.OnResourcesReady(); });
  r.Bind(kService, "EnterAnyway", [&app] { app.EnterAnyway(); });
  r.Bind(kService, "RetryResources", [&app] { app.RetryResources(); });
  r.Bind(kService, "UpdateSplashProgress", [&app](double f) { app.UpdateSplashProgress(f); });
  r.Bind(kService, "ShowSplashError", [&app] { app.ShowSplashError(); });

  using Dialog = std::vector<std::string> (App::*)();
  const std::pair<const char*, Dialog> file_dialogs[] = {
      {"OpenWordFilesDialog", &App::OpenWordFilesDialog},
      {"OpenPDFFilesDialog", &App::OpenPDFFilesDialog},
      {"OpenTxtFilesDialog", &App::OpenTxtFilesDialog},
      {"OpenHtmlFilesDialog", &App::OpenHtmlFilesDialog},
      {"OpenEpubFilesDialog", &App::OpenEpubFilesDialog},
      {"OpenPptxFilesDialog", &App::OpenPptxFilesDialog},
      {"OpenExcelFilesDialog", &App::OpenExcelFilesDialog},
      {"OpenMarkdownFilesDialog", &App::OpenMarkdownFilesDialog},
      {"OpenAllFilesDialog", &App::OpenAllFilesDialog},
      {"OpenBilingualDocumentDialog", &App::OpenBilingualDocumentDialog},
  };
  for (const auto& [name, method] : file_dialogs) {
    r.Bind(kService, name, [&app, method] { return PathsOrNull((app.*method)()); });
  }
  r.Bind(kService, "OpenFolderDialog", [&app] { return app.OpenFolderDialog(); });
  r.Bind(kService, "OpenOutputDirDialog", [&app] { return app.OpenOutputDirDialog(); });
  r.Bind(kService, "GetSuggestedOutputDir", [&app] { return app.GetSuggestedOutputDir(); });
  r.Bind(kService, "OpenDirectory", [&app](std::string p) { app.OpenDirectory(p); });
  r.Bind(kService, "RevealPath", [&app](std::string p) { app.RevealPath(p); });
  r.Bind(kService, "OpenInBrowser", [&app](std::string p) { app.OpenInBrowser(p); });
  r.Bind(kService, "OpenURL", [&app](std::string url) { app.OpenURL(url); });
  r.Bind(kService, "ToggleMaximise", [&app] { app.ToggleMaximise(); });
  r.Bind(kService, "GetAppInfo", [&app] { return json(app.GetAppInfo()); });
  r.Bind(kService, "CheckForUpdate", [&app] { return json(app.CheckForUpdate()); });
}

}  // namespace velmdoc::app
