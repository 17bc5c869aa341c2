// Start-up and shutdown of PDF translation, in the order the parts depend on each other.
#include "app/pdf_translation.h"

#include "app/pdf_credentials.h"
#include "config/config.h"
#include "core/files.h"
#include "logging/std_log.h"
#include "pdftranslator/httpserver/server.h"
#include "pdftranslator/job_json.h"

namespace velmdoc::app {

using logging::StdLog;
using logging::StdLogf;

// Only stores the options; nothing is created or started until StartLoopbackAPI or Start is
// called.
PDFTranslation::PDFTranslation(PDFTranslationOptions options) : options_(std::move(options)) {}

// Stop comes before JoinAll because the forwarding task returns only once its queue is
// unsubscribed or the module is closed, and the warm-up task watches background_; Stop does all of
// these.
PDFTranslation::~PDFTranslation() {
  Stop();
  tasks_.JoinAll();
}

// The server is made with no module and reports the worker as not ready, so it can answer before
// Start has a module. It is started before mu_ is taken. If Stop already ran, the server is never
// recorded. Otherwise it is kept in server_, and ConnectLoopbackAPI later reuses it instead of
// making another.
void PDFTranslation::StartLoopbackAPI() {
  auto server = pdftranslator::httpserver::NewServer(nullptr, LoopbackOptions());
  if (!server) {
    StdLogf("local api: initialize failed: %v", server.error());
    return;
  }
  (*server)->SetRuntimeStatus(false, [status = credentials_status_] { return status->Check(); });
  if (auto started = (*server)->Start(); !started) {
    StdLogf("local api: start failed: %v", started.error());
    return;
  }
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;  // the server shuts down as it goes out of scope
    // The sole owner becomes shared, so Stop, ConnectLoopbackAPI and LoopbackPort can each copy it
    // under mu_ and use it after the lock is released.
    server_ = std::shared_ptr<pdftranslator::httpserver::Server>(std::move(*server));
  }
  StdLog("local api: PDF translator bridge ready");
}

core::Status PDFTranslation::Start(const core::Context& ctx) {
  // Start fails here, before anything is created, when there is no application data directory.
  const std::string app_dir = TRY(config::AppDataDir());
  auto store = pdftranslator::NewJSONStore(PrepareJobsRoot(app_dir));
  // The queue opens before the engines: installing components and starting engines may take
  // the network and a minute, and the jobs answer meanwhile (runs wait for the engines).
  auto engines = pdftranslator::DualEngineWorker::Pending();
  auto module = std::make_shared<pdftranslator::Module>(pdftranslator::ModuleDeps{
      .store = store, .worker = engines, .credentials = TranslationCredentials});
  pdftranslator::Subscription subscription = module->Subscribe(64);
  {
    // A Stop that ran while the store and module were being made must win. Otherwise Stop would
    // miss objects it never saw.
    std::lock_guard lock(mu_);
    if (stopped_) {
      // Shutdown came first: take down what was just made instead of recording it.
      subscription.unsubscribe();
      core::IgnoreError(module->Close(), "start-up is abandoned; its error is the one reported");
      return core::Fail(core::Error("pdftranslator: stopped during start-up"));
    }
    store_ = store;
    engines_ = engines;
    module_ = module;
    // The unsubscribe callable is kept so Stop can end the forwarding loop. Stop clears it with
    // exchange, so it runs at most once.
    unsubscribe_ = subscription.unsubscribe;
  }
  // The task uses this, which is why the destructor joins tasks_ before the members go away.
  tasks_.Spawn([this, events = subscription.events] { ForwardEvents(events); });
  // The module stays up to answer; only new runs stop. Its close reports the failures.
  module->Halted().OnSet([] { StdLog("pdftranslator: scheduling halted until restart"); });
  // A start-up that ends early leaves no engines to wait for: runs then fail as not started.
  struct NoEnginesOnEarlyEnd {
    pdftranslator::DualEngineWorker& engines;
    ~NoEnginesOnEarlyEnd() {
      if (engines.Attached()) return;
      core::IgnoreError(engines.Attach(nullptr, nullptr), "only a stopped worker refuses");
    }
  } no_engines_on_early_end{*engines};

  TRY(module->Start(ctx));
  // Counted from the listing: decoding every job only to count them would cost start-up time.
  auto jobs = module->Listing(ctx);
  StdLogf("pdftranslator: module started with %d jobs restored",
          jobs ? (*jobs)->encoded.size() : 0);
  // The first connection reports the worker as not ready, so the API answers job queries while the
  // engines are still starting.
  TRY(ConnectLoopbackAPI(module, false));

  // A failed component install is only logged; the engines are still started.
  if (options_.ensure_feature) {
    if (auto ensured = options_.ensure_feature(); !ensured) {
      StdLogf("pdftranslator: ensure feature resources: %v", ensured.error());
    }
  }
  AttachEngines(ctx, *engines);
  // The health result becomes worker_ready below. This second connect finds server_ already
  // recorded, so it only sets the module and status again on the same server.
  auto health = engines->Health(ctx);
  if (health) {
    StdLog("pdftranslator: engine health ok");
  } else {
    StdLogf("pdftranslator: engine health check failed: %v", health.error());
  }
  TRY(ConnectLoopbackAPI(module, health.has_value()));
  StdLog("pdftranslator: loopback server ready");
  // The warm-up runs on tasks_, and Start returns without waiting for it.
  WarmUpAssets();
  return core::Ok();
}

// Engines that fail to start leave all three pointers null, and the null set is still attached.
// Pending runs then fail instead of waiting. A start with only one kind logs, for example,
// "next=true classic=false built-in=false".
void PDFTranslation::AttachEngines(const core::Context& ctx,
                                   pdftranslator::DualEngineWorker& engines) {
  auto start_engines = options_.start_engines ? options_.start_engines : StartDualEngines;
  std::unique_ptr<pdftranslator::EngineHTTPWorker> next;
  std::unique_ptr<pdftranslator::EngineHTTPWorker> classic;
  std::unique_ptr<pdftranslator::EngineHTTPWorker> built_in;
  if (auto started = start_engines(ctx); started) {
    // Release hands over ownership of the three engines, each of which may be null.
    std::tie(next, classic, built_in) = (*started)->Release();
  } else {
    StdLogf("pdftranslator: engines unavailable: %v", started.error());
  }
  StdLogf("pdftranslator: engines ready next=%v classic=%v built-in=%v", next != nullptr,
          classic != nullptr, built_in != nullptr);
  // Refused once shutdown has stopped the worker: the engines then stop as they are dropped.
  if (auto attached = engines.Attach(std::move(next), std::move(classic), std::move(built_in));
      !attached) {
    StdLogf("pdftranslator: %v", attached.error());
  }
}

// server_ is copied under mu_, and all server calls happen outside the lock. Only a server made
// here is started and recorded. If Stop ran during Start, the new server is not stored and is
// dropped with the local pointer, and the same "stopped during start-up" error is returned.
core::Status PDFTranslation::ConnectLoopbackAPI(
    const std::shared_ptr<pdftranslator::Module>& module, bool worker_ready) {
  std::shared_ptr<pdftranslator::httpserver::Server> server;
  bool created = false;
  {
    std::lock_guard lock(mu_);
    server = server_;
  }
  if (!server) {
    auto made = pdftranslator::httpserver::NewServer(nullptr, LoopbackOptions());
    if (!made) return core::Fail(made.error());
    server = std::shared_ptr<pdftranslator::httpserver::Server>(std::move(*made));
    created = true;
  }
  // The module and status are set on a reused server as well as on a new one. This is how a server
  // from StartLoopbackAPI gets its module.
  server->SetPDFModule(module);
  server->SetRuntimeStatus(worker_ready,
                           [status = credentials_status_] { return status->Check(); });
  if (created) {
    TRY(server->Start());
    std::lock_guard lock(mu_);
    if (stopped_) return core::Fail(core::Error("pdftranslator: stopped during start-up"));
    server_ = server;
  }
  return core::Ok();
}

// Pop blocks until a job update arrives. Without an emit callback, updates are still popped, so
// the bounded queue keeps draining.
void PDFTranslation::ForwardEvents(std::shared_ptr<core::BoundedQueue<pdftranslator::Job>> events) {
  for (;;) {
    std::optional<pdftranslator::Job> job = events->Pop();
    if (!job) return;  // unsubscribed or the module closed
    if (options_.emit)
      options_.emit(kJobUpdateEvent, nlohmann::json(pdftranslator::JobToJSON(*job)));
  }
}

// EnginePaths is evaluated on the calling thread and captured by value. The two kinds are prepared
// one after the other, and a failure of the first does not skip the second. Cancelling background_
// in Stop ends the work.
void PDFTranslation::WarmUpAssets() {
  tasks_.Spawn([this, paths = EnginePaths()] {
    for (std::string_view kind :
         {pdftranslator::kEngineKindNext, pdftranslator::kEngineKindClassic}) {
      auto ready =
          pdftranslator::EnsureAssets(background_, paths, kind, options_.assets_url, nullptr);
      if (ready) {
        StdLogf("pdftranslator: assets ready %s", kind);
      } else {
        StdLogf("pdftranslator: assets warmup %s: %v", kind, ready.error());
      }
    }
  });
}

// stopped_ makes Stop run once, and also makes a Start, StartLoopbackAPI or ConnectLoopbackAPI
// still in progress abandon its results. Fields are read under mu_, and teardown runs outside it.
// The order is: the warm-up is cancelled; forwarding ends; the API stops taking requests; the
// module closes; then the engines it ran on stop. server_ and module_ are copied, not cleared, so
// Busy and LoopbackPort still find them.
void PDFTranslation::Stop() {
  std::function<void()> unsubscribe;
  std::shared_ptr<pdftranslator::httpserver::Server> server;
  std::shared_ptr<pdftranslator::Module> module;
  std::shared_ptr<pdftranslator::DualEngineWorker> engines;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return;
    stopped_ = true;
    unsubscribe = std::exchange(unsubscribe_, nullptr);
    server = server_;
    module = module_;
    engines = std::exchange(engines_, nullptr);
  }
  background_.Cancel();
  if (unsubscribe) unsubscribe();
  if (server) server->Shutdown();
  if (module) {
    if (auto closed = module->Close(); !closed)
      StdLogf("pdftranslator: close error: %v", closed.error());
  }
  if (engines) {
    if (auto stopped = engines->Stop(); !stopped) {
      StdLogf("pdftranslator: engine stop error: %v", stopped.error());
    }
  }
}

pdftranslator::httpserver::ServerOptions PDFTranslation::LoopbackOptions() const {
  pdftranslator::httpserver::ServerOptions o;
  // An unavailable application data directory leaves data_dir empty instead of failing.
  o.data_dir = config::AppDataDir().value_or(std::string());
  o.engine_options = LoadPDFTranslatorEngine;
  return o;
}

void PDFTranslation::OnConfigSaved() { credentials_status_->Refresh(); }

// Only module_ changes; the server, store and event subscription are left as they are.
void PDFTranslation::SetModule(std::shared_ptr<pdftranslator::Module> module) {
  std::lock_guard lock(mu_);
  module_ = std::move(module);
}

// The module is copied under mu_ and queried outside it, so a slow Busy call does not hold the
// lock.
bool PDFTranslation::Busy() {
  std::shared_ptr<pdftranslator::Module> module;
  {
    std::lock_guard lock(mu_);
    module = module_;
  }
  if (!module) return false;
  auto busy = module->Busy(core::Context::Background());
  return busy && *busy;
}

int PDFTranslation::LoopbackPort() {
  std::lock_guard lock(mu_);
  // Stop does not clear server_, so the port is still returned after shutdown.
  return server_ ? server_->port() : 0;
}

}  // namespace velmdoc::app
