// The operations the front end calls on PDF translation.
#include "app/downloads.h"
#include "app/pdf_credentials.h"
#include "app/pdf_translation.h"
#include "config/config.h"

namespace velmdoc::app {
namespace {

// The front end's calls are never cancelled.
core::Context Background() { return core::Context::Background(); }

// An empty configured kind falls back to the next engine kind. The warm-up in Start ignores this
// and prepares both kinds.
std::string AssetsKind(const config::Config& cfg) {
  return cfg.PdfTranslatorEngineKind.empty() ? std::string(pdftranslator::kEngineKindNext)
                                             : cfg.PdfTranslatorEngineKind;
}

}  // namespace

// Returns a copy of the pointer, so callers use the module outside mu_. The call fails until Start
// or SetModule records a module.
core::Result<std::shared_ptr<pdftranslator::Module>> PDFTranslation::Module() const {
  std::lock_guard lock(mu_);
  if (!module_) return core::Fail(kErrPDFTranslatorUnavailable);
  return module_;
}

// The module is checked before the credentials. The engine is read from the saved configuration on
// each call. No output kinds means the engine's defaults.
core::Result<pdftranslator::Job> PDFTranslation::Submit(const std::string& source_path,
                                                        const std::string& source_language,
                                                        const std::string& target_language,
                                                        std::vector<std::string> output_kinds) {
  auto module = TRY(Module());
  if (!TranslationCredentials()) return core::Fail(kErrAuthRequired);
  pdftranslator::SubmitRequest request;
  request.SourcePath = source_path;
  request.SourceLanguage = source_language;
  request.TargetLanguage = target_language;
  request.Engine = LoadPDFTranslatorEngine();
  // Unknown kinds are not checked here: the run that cannot produce them fails.
  request.OutputKinds =
      output_kinds.empty() ? DefaultOutputKinds(request.Engine) : std::move(output_kinds);
  return module->Submit(Background(), request);
}

core::Result<std::vector<pdftranslator::Job>> PDFTranslation::ListJobs() {
  auto module = TRY(Module());
  return module->List(Background());
}

core::Status PDFTranslation::Cancel(const std::string& id) {
  auto module = TRY(Module());
  return module->Cancel(Background(), id);
}

core::Status PDFTranslation::Resume(const std::string& id) {
  auto module = TRY(Module());
  return module->Resume(Background(), id);
}

core::Status PDFTranslation::Retry(const std::string& id) {
  auto module = TRY(Module());
  return module->Retry(Background(), id);
}

core::Status PDFTranslation::Delete(const std::string& id) {
  auto module = TRY(Module());
  return module->Delete(Background(), id);
}

// The source path comes from a full job listing. It stays empty when the listing fails or has no
// job with this id. The result is copied into the downloads folder, and the copy is what gets
// opened and returned.
core::Result<std::string> PDFTranslation::OpenResult(const std::string& id,
                                                     const std::string& kind) {
  auto module = TRY(Module());
  // A kind no run produces has no result.
  auto parsed = pdftranslator::ParseResultKind(kind);
  if (!parsed) return core::Fail(pdftranslator::kErrResultUnavailable);
  std::string result = TRY(module->ResultPath(Background(), id, *parsed));
  std::string source_path;
  if (auto jobs = module->List(Background())) {
    for (const auto& job : *jobs) {
      if (job.ID() == id) source_path = job.SourcePath();
    }
  }
  std::string copy = TRY(CopyToDownloads(result, DownloadFileName(id, source_path, kind)));
  if (options_.open_file) options_.open_file(copy);
  return copy;
}

// This goes through store_, not module_, so it needs a completed Start; SetModule alone leaves
// store_ empty.
core::Status PDFTranslation::OpenJobDir(const std::string& id) {
  std::shared_ptr<pdftranslator::Store> store;
  {
    std::lock_guard lock(mu_);
    store = store_;
  }
  if (!store) return core::Fail(kErrPDFTranslatorUnavailable);
  std::string dir = TRY(store->JobDir(Background(), id));
  if (options_.open_folder) options_.open_folder(dir);
  return core::Ok();
}

core::Result<pdftranslator::AssetsStatus> PDFTranslation::AssetsStatus() {
  // The configuration is loaded afresh on each call, so a newly saved engine kind is picked up.
  config::Config cfg = TRY(config::Load());
  return pdftranslator::CheckAssets(EnginePaths(), AssetsKind(cfg), options_.assets_url);
}

core::Status PDFTranslation::EnsureAssets() {
  // A failed component install ends the call before any asset work. Only the configured kind is
  // prepared.
  if (options_.ensure_feature) TRY(options_.ensure_feature());
  config::Config cfg = TRY(config::Load());
  return pdftranslator::EnsureAssets(Background(), EnginePaths(), AssetsKind(cfg),
                                     options_.assets_url, nullptr);
}

}  // namespace velmdoc::app
