/*
 * Registers App's methods with the bridge registry under the service name "App". Each method
 * becomes a lambda that captures the App, or its PDF translation object, by reference, so those
 * objects must outlive the registry. Results reach the front end as JSON or as a core status.
 * Methods that share one signature are bound by looping over a table of bridge names and
 * member-function pointers. The feature binders at the end add their methods under the same
 * service name.
 */
#include "app/bindings.h"

#include "app/agent_bindings.h"
#include "app/app_cli_agents.h"
#include "app/app_settings.h"
#include "app/app_signin.h"
#include "app/notes_bindings.h"
#include "app/app_translation_models.h"
#include "config/config_json.h"
#include "pdftranslator/job_json.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// A cancelled file dialog reaches the front end as null, not as an empty list.
json PathsOrNull(const std::vector<std::string>& paths) {
  return paths.empty() ? json(nullptr) : json(paths);
}

json JobJSON(const pdftranslator::Job& job) { return json(pdftranslator::JobToJSON(job)); }

json AssetsJSON(const pdftranslator::AssetsStatus& s) {
  // json::parse throws on malformed text, so the assets status encoder must emit valid JSON.
  return json::parse(pdftranslator::EncodeAssetsStatus(s));
}

// Every lambda keeps a reference to `pdf`, which must stay alive as long as the registry can
// dispatch calls.
void BindPDFTranslator(PDFTranslation& pdf, bridge::Registry& r, std::string_view service) {
  // Source path, source language, target language and an optional list of output kinds.
  r.Bind(service, "PDFTranslatorSubmit",
         [&pdf](std::string path, std::string source, std::string target,
                std::optional<std::vector<std::string>> kinds) -> core::Result<json> {
           // An omitted kinds argument arrives as nullopt and is passed on as an empty list.
           auto job = TRY(pdf.Submit(path, source, target,
                                     std::move(kinds).value_or(std::vector<std::string>{})));
           return JobJSON(job);
         });
  r.Bind(service, "PDFTranslatorListJobs", [&pdf]() -> core::Result<json> {
    auto jobs = TRY(pdf.ListJobs());
    // Starting from json::array() makes zero jobs reach the front end as [] rather than null.
    json out = json::array();
    for (const auto& job : jobs) out.push_back(JobJSON(job));
    return out;
  });
  using JobOp = core::Status (PDFTranslation::*)(const std::string&);
  // Only methods with the exact signature Status(const std::string&) fit this table; the names are
  // string literals, so they outlive the binding.
  const std::pair<const char*, JobOp> job_ops[] = {
      {"PDFTranslatorCancel", &PDFTranslation::Cancel},
      {"PDFTranslatorResume", &PDFTranslation::Resume},
      {"PDFTranslatorRetry", &PDFTranslation::Retry},
      {"PDFTranslatorDelete", &PDFTranslation::Delete},
      {"PDFTranslatorOpenJobDir", &PDFTranslation::OpenJobDir},
  };
  for (const auto& [name, op] : job_ops) {
    // `op` is captured by value because the table is a local array that is gone once this function
    // returns.
    r.Bind(service, name, [&pdf, op](std::string id) { return (pdf.*op)(id); });
  }
  r.Bind(service, "PDFTranslatorOpenResult",
         [&pdf](std::string id, std::string kind) { return pdf.OpenResult(id, kind); });
  r.Bind(service, "PDFTranslatorAssetsStatus",
         [&pdf]() -> core::Result<json> { return AssetsJSON(TRY(pdf.AssetsStatus())); });
  r.Bind(service, "PDFTranslatorEnsureAssets", [&pdf] { return pdf.EnsureAssets(); });
}

}  // namespace

void BindApp(App& app, bridge::Registry& r) {
  constexpr std::string_view kService = "App";
  r.Bind(kService, "GetConfig", [&app] { return json(config::ToJSON(app.GetConfig())); });
  // A record that does not decode is wrapped with the bridge's invalid-arguments text, so the
  // front end sees an argument error rather than a failed save.
  r.Bind(kService, "SaveConfig", [&app](json record) -> core::Status {
    auto cfg = config::FromJSON(record);
    if (!cfg) return core::Fail(core::Error::Wrap(bridge::kErrInvalidArguments.text, cfg.error()));
    return app.SaveConfig(*std::move(cfg));
  });
  r.Bind(kService, "IsBusy", [&app] { return app.IsBusy(); });
  r.Bind(kService, "EnsureFeatureResources",
         [&app](std::string feature) { return app.EnsureFeatureResources(feature); });
  r.Bind(kService, "EnsureResources", [&app] { return app.EnsureResources(); });
  r.Bind(kService, "FeatureResourcesStatus",
         [&app](std::string feature) { return app.FeatureResourcesStatus(feature); });
  r.Bind(kService, "QuitApp", [&app] { app.QuitApp(); });
  r.Bind(kService, "OnResourcesReady", [&app] { app.OnResourcesReady(); });
  r.Bind(kService, "EnterAnyway", [&app] { app.EnterAnyway(); });
  r.Bind(kService, "RetryResources", [&app] { app.RetryResources(); });
  r.Bind(kService, "UpdateSplashProgress", [&app](double f) { app.UpdateSplashProgress(f); });
  r.Bind(kService, "ShowSplashError", [&app] { app.ShowSplashError(); });

  using Dialog = std::vector<std::string> (App::*)();
  // Every entry returns a list of paths, and each is bound to return null when that list is empty.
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
    // `method` is copied into the lambda for the same reason as the job operations: the table does
    // not outlive BindApp.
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
  r.Bind(kService, "MinimiseWindow", [&app] { app.MinimiseWindow(); });
  r.Bind(kService, "StartWindowMove", [&app] { app.StartWindowMove(); });
  r.Bind(kService, "CloseWindow", [&app] { app.CloseWindow(); });
  r.Bind(kService, "GetAppInfo", [&app] { return json(app.GetAppInfo()); });
  r.Bind(kService, "CheckForUpdate", [&app] { return json(app.CheckForUpdate()); });
  r.Bind(kService, "InstallUpdate", [&app] { return app.InstallUpdate(); });
  r.Bind(kService, "RestartAfterUpdate", [&app] { return app.RestartAfterUpdate(); });
  r.Bind(kService, "GetCLIStatus", [&app] {
    agentapi::CLIStatus s = app.GetCLIStatus();
    // The CLI status is mapped to JSON field by field, so these key names are what the front end
    // reads.
    return json{
        {"enabled", s.enabled}, {"port", s.port}, {"token", s.token}, {"baseUrl", s.baseUrl}};
  });
  // The feature binders share the "App" service, so a method name reused by two of them would
  // clash in one namespace.
  BindPDFTranslator(app.PDF(), r, kService);
  BindTranslationModels(app, r, kService);
  BindSignIn(app, r, kService);
  BindSettingsConsole(app, r, kService);
  BindSettingsModels(app, r, kService);
  BindAgent(app, r, kService);
  BindCLIAgents(app, r, kService);
  BindNotes(app, r, kService);
}

}  // namespace velmdoc::app
