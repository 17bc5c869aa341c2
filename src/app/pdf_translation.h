// PDF translation inside the application: the job store, the engines, the module, the loopback
// API and the event forwarding to the front end, with the operations the front end calls.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "app/pdf_credentials.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task_group.h"
#include "pdftranslator/assets.h"
#include "pdftranslator/engine_config.h"
#include "pdftranslator/engine_dual.h"
#include "pdftranslator/module.h"
#include "pdftranslator/store.h"

namespace velmdoc::pdftranslator::httpserver {
class Server;
struct ServerOptions;
}  // namespace velmdoc::pdftranslator::httpserver

namespace velmdoc::app {

inline constexpr core::ErrorKind kErrPDFTranslatorUnavailable{"pdf translator is unavailable"};
inline constexpr char kJobUpdateEvent[] = "pdfmathtranslate:job-update";

struct PDFTranslationOptions {
  // Delivers "pdfmathtranslate:job-update" with the job's JSON form.
  std::function<void(const std::string& name, const nlohmann::json& data)> emit;
  // Opens a file with the system's default handler, and a folder in the file manager.
  std::function<void(const std::string& path)> open_file;
  std::function<void(const std::string& path)> open_folder;
  // Where engine assets are downloaded from (a build setting; empty: local archives only).
  std::string assets_url;
  // Installs the components of the PDF translation feature (run after the store opened, before
  // the engines start); absent: nothing to install.
  std::function<core::Status()> ensure_feature;
  // Starts the engines (default: both kinds on their fixed ports); tests bring their own.
  std::function<core::Result<std::unique_ptr<pdftranslator::DualEngineWorker>>(
      const core::Context& ctx)>
      start_engines;
};

class PDFTranslation {
 public:
  explicit PDFTranslation(PDFTranslationOptions options);
  ~PDFTranslation();  // Stop()
  PDFTranslation(const PDFTranslation&) = delete;
  PDFTranslation& operator=(const PDFTranslation&) = delete;

  // Creates and starts the loopback API without a module (it answers 503 until Start connects
  // one). Failures are logged.
  void StartLoopbackAPI();
  // Opens the store, starts the engines and the module, connects the loopback API and warms
  // up the engine assets. Steps already done stay in effect when a later one fails.
  [[nodiscard]] core::Status Start(const core::Context& ctx);
  // Ends event forwarding, shuts the loopback API down, closes the module, stops the engines.
  void Stop();

  // Records a module made elsewhere (the busy query of the quit guard uses it).
  void SetModule(std::shared_ptr<pdftranslator::Module> module);
  // The configuration was saved: refreshes what is kept from it (the credentials status).
  void OnConfigSaved();
  // True while a job runs; a module error counts as not busy.
  bool Busy();
  // The loopback API's port, or 0.
  int LoopbackPort();

  [[nodiscard]] core::Result<pdftranslator::Job> Submit(const std::string& source_path,
                                                        const std::string& source_language,
                                                        const std::string& target_language,
                                                        std::vector<std::string> output_kinds);
  [[nodiscard]] core::Result<std::vector<pdftranslator::Job>> ListJobs();
  [[nodiscard]] core::Status Cancel(const std::string& id);
  [[nodiscard]] core::Status Resume(const std::string& id);
  [[nodiscard]] core::Status Retry(const std::string& id);
  [[nodiscard]] core::Status Delete(const std::string& id);
  [[nodiscard]] core::Result<std::string> OpenResult(const std::string& id,
                                                     const std::string& kind);
  [[nodiscard]] core::Status OpenJobDir(const std::string& id);
  [[nodiscard]] core::Result<pdftranslator::AssetsStatus> AssetsStatus();
  [[nodiscard]] core::Status EnsureAssets();

 private:
  core::Result<std::shared_ptr<pdftranslator::Module>> Module() const;
  pdftranslator::httpserver::ServerOptions LoopbackOptions() const;
  void ForwardEvents(std::shared_ptr<core::BoundedQueue<pdftranslator::Job>> events);
  core::Status ConnectLoopbackAPI(const std::shared_ptr<pdftranslator::Module>& module,
                                  bool worker_ready);
  void WarmUpAssets();
  // Starts the engines and hands them to the pending worker the module runs with.
  void AttachEngines(const core::Context& ctx, pdftranslator::DualEngineWorker& engines);

  const PDFTranslationOptions options_;
  // Shared with the loopback API's health and upload routes.
  const std::shared_ptr<CredentialsStatus> credentials_status_ =
      std::make_shared<CredentialsStatus>();

  mutable std::mutex mu_;
  std::shared_ptr<pdftranslator::Module> module_;              // guarded by mu_
  std::shared_ptr<pdftranslator::Store> store_;                // guarded by mu_
  std::shared_ptr<pdftranslator::httpserver::Server> server_;  // guarded by mu_
  std::shared_ptr<pdftranslator::DualEngineWorker> engines_;   // guarded by mu_
  std::function<void()> unsubscribe_;                          // guarded by mu_
  bool stopped_ = false;                                       // guarded by mu_

  // Cancelled by Stop: ends the asset warm-up.
  core::Context background_ = core::Context::WithCancel(core::Context::Background());
  core::TaskGroup tasks_;  // event forwarding and asset warm-up; declared last, joined first
};

// Both engine kinds on their fixed ports, as far as they can be found and started; an error
// when neither starts.
core::Result<std::unique_ptr<pdftranslator::DualEngineWorker>> StartDualEngines(
    const core::Context& ctx);

// Where this process looks for engines and keeps their cache: its own folders and the
// application data directory (left empty when there is none).
pdftranslator::EngineSearchPaths EnginePaths();

// The jobs folder in `app_data_dir`, moving the folder of older versions into place first.
std::string PrepareJobsRoot(const std::string& app_data_dir);

}  // namespace velmdoc::app
