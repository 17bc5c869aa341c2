#include "app/bindings.h"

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
  return json::parse(pdftranslator::EncodeAssetsStatus(s));
}

// Source path, source language, target language and an optional list of output kinds.
core::Result<json> SubmitPDF(PDFTranslation& pdf, const json& args) {
  auto text = [&](size_t i) { return args[i].is_string() ? args[i].get<std::string>() : ""; };
  if (!args.is_array() || args.size() < 3 || args.size() > 4 || !args[0].is_string() ||
      !args[1].is_string() || !args[2].is_string()) {
    return core::Fail(bridge::kErrInvalidArguments);
  }
  std::vector<std::string> kinds;
  if (args.size() == 4 && !args[3].is_null()) {
    if (!args[3].is_array()) return core::Fail(bridge::kErrInvalidArguments);
    for (const auto& kind : args[3]) {
      if (!kind.is_string()) return core::Fail(bridge::kErrInvalidArguments);
      kinds.push_back(kind.get<std::string>());
    }
  }
  auto job = TRY(pdf.Submit(text(0), text(1), text(2), std::move(kinds)));
  return JobJSON(job);
}

void BindPDFTranslator(PDFTranslation& pdf, bridge::Registry& r, std::string_view service) {
  r.BindRaw(service, "PDFTranslatorSubmit",
            [&pdf](const json& args) { return SubmitPDF(pdf, args); });
  r.Bind(service, "PDFTranslatorListJobs", [&pdf]() -> core::Result<json> {
    auto jobs = TRY(pdf.ListJobs());
    json out = json::array();
    for (const auto& job : jobs) out.push_back(JobJSON(job));
    return out;
  });
  using JobOp = core::Status (PDFTranslation::*)(const std::string&);
  const std::pair<const char*, JobOp> job_ops[] = {
      {"PDFTranslatorCancel", &PDFTranslation::Cancel},
      {"PDFTranslatorResume", &PDFTranslation::Resume},
      {"PDFTranslatorRetry", &PDFTranslation::Retry},
      {"PDFTranslatorDelete", &PDFTranslation::Delete},
      {"PDFTranslatorOpenJobDir", &PDFTranslation::OpenJobDir},
  };
  for (const auto& [name, op] : job_ops) {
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
  r.BindRaw(kService, "GetConfig", [&app](const json&) -> core::Result<json> {
    return json(config::ToJSON(app.GetConfig()));
  });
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
  r.Bind(kService, "MinimiseWindow", [&app] { app.MinimiseWindow(); });
  r.Bind(kService, "StartWindowMove", [&app] { app.StartWindowMove(); });
  r.Bind(kService, "CloseWindow", [&app] { app.CloseWindow(); });
  r.Bind(kService, "GetAppInfo", [&app] { return json(app.GetAppInfo()); });
  r.Bind(kService, "CheckForUpdate", [&app] { return json(app.CheckForUpdate()); });
  BindPDFTranslator(app.PDF(), r, kService);
  BindTranslationModels(app, r, kService);
}

}  // namespace velmdoc::app
