// Finding and starting the engines, and the jobs folder of older versions.
#include <cerrno>
#include <cstdio>

#include "app/pdf_credentials.h"
#include "app/pdf_translation.h"
#include "config/config.h"
#include "core/files.h"
#include "logging/std_log.h"
#include "pdftranslator/engine_config.h"

namespace velmdoc::app {
namespace {

using logging::StdLogf;

// Returns null instead of an error, both when the launch could not be resolved and when the
// service fails to start, so the caller can go on with the others. `optional` only changes the
// wording of the log line; the data folder is empty when it cannot be found.
std::unique_ptr<pdftranslator::EngineHTTPWorker> StartOne(
    const core::Context& ctx, std::string_view kind,
    const core::Result<pdftranslator::EngineLaunch>& launch,
    const pdftranslator::EngineCredentials& credentials, bool optional) {
  if (!launch) {
    StdLogf(optional ? "pdftranslator: %s not available (optional): %v"
                     : "pdftranslator: %s not available: %v",
            kind, launch.error());
    return nullptr;
  }
  pdftranslator::EngineServiceOptions o;
  o.Kind = std::string(kind);
  o.PythonPath = launch->PythonPath;
  o.ScriptPath = launch->ScriptPath;
  o.BinaryPath = launch->BinaryPath;
  o.APIKey = credentials.APIKey;
  o.APIBaseURL = credentials.BaseURL;
  o.Model = credentials.Model;
  o.DataDir = config::AppDataDir().value_or(std::string());
  auto engine = pdftranslator::StartEngineService(ctx, std::move(o));
  if (!engine) {
    StdLogf("pdftranslator: %s start failed: %v", kind, engine.error());
    return nullptr;
  }
  return std::move(*engine);
}

}  // namespace

// Starts the Next, Classic and built-in engine services that can be launched, and fails only when
// all three come back null. Classic is always optional. The built-in engine is logged as required
// only when Next resolved to it, because it then serves both choices.
core::Result<std::unique_ptr<pdftranslator::DualEngineWorker>> StartDualEngines(
    const core::Context& ctx) {
  // Missing credentials do not stop the engines: every run asks for them again.
  pdftranslator::EngineCredentials credentials =
      TranslationCredentials().value_or(pdftranslator::EngineCredentials{});
  using pdftranslator::kEngineKindBuiltIn;
  using pdftranslator::kEngineKindClassic;
  using pdftranslator::kEngineKindNext;
  auto next_launch = pdftranslator::ResolveEngineLaunch(kEngineKindNext);
  // When Next would only be the built-in engine, one built-in process serves both choices.
  const bool next_is_built_in = next_launch && next_launch->BuiltIn;
  // A failed Next resolution leaves next_is_built_in false, so StartOne logs that failure as a
  // required engine that is not available.
  auto next =
      next_is_built_in ? nullptr : StartOne(ctx, kEngineKindNext, next_launch, credentials, false);
  auto classic =
      StartOne(ctx, kEngineKindClassic, pdftranslator::ResolveEngineLaunch(kEngineKindClassic),
               credentials, true);
  auto built_in =
      StartOne(ctx, kEngineKindBuiltIn, pdftranslator::ResolveEngineLaunch(kEngineKindBuiltIn),
               credentials, !next_is_built_in);
  if (!next && !classic && !built_in) {
    return core::Fail(core::Error(
        "no PDFMathTranslate engine available (need packaged r-6g binary or local .venv+main.py "
        "for Next)"));
  }
  return std::make_unique<pdftranslator::DualEngineWorker>(std::move(next), std::move(classic),
                                                           std::move(built_in));
}

pdftranslator::EngineSearchPaths EnginePaths() {
  // An unknown app data folder is passed as an empty string rather than stopping the search.
  return pdftranslator::EngineSearchPaths::FromProcess(
      config::AppDataDir().value_or(std::string()));
}

// Moves "<data>/pdfmathtranslate/jobs" to "<data>/jobs" only when the new folder does not exist
// and the old one does. If the rename fails, the old path keeps being used so existing jobs are
// still found.
std::string PrepareJobsRoot(const std::string& app_data_dir) {
  std::string root = core::JoinPath(app_data_dir, "jobs");
  std::string legacy_parent = core::JoinPath(app_data_dir, "pdfmathtranslate");
  std::string legacy = core::JoinPath(legacy_parent, "jobs");
  if (core::Exists(root) || !core::Exists(legacy)) return root;
  StdLogf("pdftranslator: migrating jobs from %s to %s", legacy, root);
  if (std::rename(legacy.c_str(), root.c_str()) != 0) {
    StdLogf("pdftranslator: migration failed: %v — using old path",
            core::Error::FromErrno("rename", legacy, errno));
    return legacy;
  }
  (void)::remove(legacy_parent.c_str());  // only succeeds when nothing else is left in it
  return root;
}

}  // namespace velmdoc::app
