/*
 * Serves the engine's HTTP endpoints: an optional secret check installed as middleware, a health
 * probe, a translate handler that runs one job synchronously, and a cancel handler. Translate
 * parses and checks the request, registers the job's cancellable context in jobs under mu, runs
 * RunJob with a progress callback, then removes the entry. Cancel finds that context by id and
 * cancels it. Every job context derives from root, so Stop reaches all of them.
 */
#include "engine/server.h"

#include <openssl/crypto.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>

#include "core/context.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "engine/errors.h"
#include "engine/job.h"
#include "net/http_server.h"
#include "pdftranslator/engine_files.h"

namespace velmdoc::engine {
namespace {

using nlohmann::json;

constexpr char kBusy[] = "翻译引擎正在处理另一个任务，请稍后再试。";
constexpr char kBadJobDir[] = "任务目录无效或缺少 source.pdf。";
constexpr char kBadRequest[] = "翻译请求格式无效。";

// CRYPTO_memcmp takes the same time wherever the bytes differ; a length mismatch returns false
// before any byte is compared.
bool SecretMatches(const std::string& given, const std::string& secret) {
  return given.size() == secret.size() &&
         CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

// Empty when the key is absent or not a JSON string.
std::string Str(const json& body, const char* key) {
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Only a positive integer replaces the fallback: 0, -3, 2.5 or "4" all yield `fallback`.
int Int(const json& body, const char* key, int fallback) {
  auto it = body.find(key);
  return it != body.end() && it->is_number_integer() && it->get<int>() > 0 ? it->get<int>()
                                                                           : fallback;
}

// The request body over the job's engine.json and glossary.txt.
core::Result<JobRequest> ParseRequest(const std::string& text) {
  // With exceptions off, malformed text parses to a discarded value rather than an object, which
  // the next line turns into kBadRequest.
  json body = json::parse(text, nullptr, false);
  if (!body.is_object()) return core::Fail(core::Error(kBadRequest));
  JobRequest r;
  r.job_id = Str(body, "jobId");
  r.job_dir = Str(body, "jobDir");
  if (r.job_id.empty()) return core::Fail(core::Error(kBadRequest));
  // The job directory must be absolute, already equal to its core::CleanPath form, a directory
  // that is not a symlink, and hold a regular source.pdf; engine.json is read only after these
  // pass.
  if (r.job_dir.empty() || r.job_dir.front() != '/' || r.job_dir != core::CleanPath(r.job_dir) ||
      !core::IsDirectoryNotLink(r.job_dir) ||
      !core::IsRegularFile(core::JoinPath(r.job_dir, "source.pdf"))) {
    return core::Fail(core::Error(kBadJobDir));
  }
  pdftranslator::EngineOptions o = pdftranslator::ReadEngineOptions(r.job_dir);
  r.source_language = Str(body, "sourceLanguage");
  r.target_language = Str(body, "targetLanguage");
  if (body.contains("outputKinds") && body["outputKinds"].is_array()) {
    for (const json& k : body["outputKinds"]) {
      if (k.is_string()) r.output_kinds.push_back(k.get<std::string>());
    }
  }
  r.endpoint = {Str(body, "apiBaseURL"), Str(body, "apiKey"), Str(body, "model")};
  // An empty or missing model in the body falls back to the one in engine.json.
  if (r.endpoint.model.empty()) r.endpoint.model = o.Model;
  // Presence of the key decides: a layoutMode or customFont that is present but not a string
  // becomes empty instead of taking engine.json's value.
  r.layout_mode = body.contains("layoutMode") ? Str(body, "layoutMode") : o.LayoutMode;
  r.custom_font = body.contains("customFont") ? Str(body, "customFont") : o.CustomFont;
  r.translate_table = body.value("translateTable", o.TranslateTable);
  r.request_concurrency = Int(body, "requestConcurrency", o.RequestConcurrency);
  r.request_timeout_sec = Int(body, "requestTimeoutSec", o.RequestTimeoutSec);
  // The glossary always comes from the job directory, never from the body.
  r.glossary = o.GlossaryText;
  return r;
}

}  // namespace

struct EngineServer::Impl {
  ServerConfig config;
  net::HttpServer http;
  // Parent of every job context, so cancelling it in Stop cancels all running jobs.
  core::Context root = core::Context::WithCancel(core::Context::Background());
  std::mutex mu;
  // Holds at most one entry, since Translate answers 409 while it is non-empty.
  std::map<std::string, core::Context> jobs;  // guarded by mu: running jobs by id

  explicit Impl(ServerConfig c)
      : config(std::move(c)), http(net::ServerOptions{.port = config.port, .log = config.log}) {}

  void Log(const std::string& line) const {
    if (config.log) config.log(line);
  }

  void Translate(const net::ServerRequest& req, net::ServerResponse& res);
  void Cancel(const net::ServerRequest& req, net::ServerResponse& res);
};

void EngineServer::Impl::Translate(const net::ServerRequest& req, net::ServerResponse& res) {
  auto parsed = ParseRequest(req.body());
  if (!parsed) {
    res.SetJSON(400, {{"ok", false}, {"error", parsed.error().text()}});
    return;
  }
  JobRequest request = std::move(*parsed);
  // Created before the lock is taken, but registered only when no other job is running.
  core::Context ctx = core::Context::WithCancel(root);
  {
    std::lock_guard lock(mu);
    if (!jobs.empty()) {
      res.SetJSON(409, {{"ok", false}, {"error", kBusy}});
      return;
    }
    jobs.emplace(request.job_id, ctx);
  }
  Log(core::Sprintf("engine: job %s started (%s -> %s)", request.job_id, request.source_language,
                    request.target_language));
  // Runs the whole job on this request's thread, so the response is sent only after RunJob
  // returns; each progress report is written into the job directory.
  auto stats = RunJob(ctx, request, config.cache_dir,
                      [&](const JobProgress& p) { WriteProgressFile(request.job_dir, p); });
  {
    std::lock_guard lock(mu);
    // Removed before answering, so the next request is not refused as busy.
    jobs.erase(request.job_id);
  }
  if (!stats) {
    // When the context ended, by /v1/cancel or by Stop, the client gets the cancelled text while
    // the log keeps the underlying error. Job failures still answer 200; only the body's ok flag
    // tells them apart.
    std::string text = ctx.IsDone() ? std::string(kErrCancelled.text) : stats.error().text();
    Log(core::Sprintf("engine: job %s failed: %s", request.job_id, stats.error().text()));
    res.SetJSON(200, {{"ok", false}, {"error", text}});
    return;
  }
  Log(core::Sprintf(
      "engine: job %s done: pages=%d scanned=%d paragraphs=%d cached=%d checkpoint=%d "
      "kept_source=%d requests=%d",
      request.job_id, stats->pages, stats->scanned_pages, stats->paragraphs, stats->from_cache,
      stats->from_checkpoint, stats->kept_source, stats->requests));
  res.SetJSON(200, {{"ok", true}});
}

void EngineServer::Impl::Cancel(const net::ServerRequest& req, net::ServerResponse& res) {
  json body = json::parse(req.body(), nullptr, false);
  // A missing or unknown id, or that of a job already finished, still answers ok and cancels
  // nothing.
  std::string id = body.is_object() ? Str(body, "jobId") : "";
  {
    std::lock_guard lock(mu);
    auto it = jobs.find(id);
    if (it != jobs.end()) it->second.Cancel();
  }
  Log(core::Sprintf("engine: cancel %s", id));
  res.SetJSON(200, {{"ok", true}});
}

EngineServer::EngineServer(ServerConfig config) : impl_(std::make_unique<Impl>(std::move(config))) {
  Impl* impl = impl_.get();
  // Without a configured secret no check is installed, and every request reaches the handlers.
  if (!impl->config.secret.empty()) {
    // Handlers capture the raw Impl pointer; the destructor calls Stop, which stops the HTTP
    // server while impl_ still exists.
    impl->http.Use([impl](const net::ServerRequest& req, net::ServerResponse& res) {
      if (SecretMatches(req.Header(kSecretHeader), impl->config.secret)) return net::Verdict::kNext;
      res.SetJSON(401, {{"ok", false}, {"error", "engine: missing or wrong engine secret"}});
      return net::Verdict::kAnswered;
    });
  }
  impl->http.Handle("GET", "/health", [](const net::ServerRequest&, net::ServerResponse& res) {
    res.SetJSON(200, {{"ok", true}, {"engine", "velmdoc-engine"}});
  });
  impl->http.Handle("POST", "/v1/translate",
                    [impl](const net::ServerRequest& req, net::ServerResponse& res) {
                      impl->Translate(req, res);
                    });
  impl->http.Handle(
      "POST", "/v1/cancel",
      [impl](const net::ServerRequest& req, net::ServerResponse& res) { impl->Cancel(req, res); });
}

EngineServer::~EngineServer() { Stop(); }

core::Status EngineServer::Start() { return impl_->http.Start(); }
int EngineServer::port() const { return impl_->http.port(); }

void EngineServer::Stop() {
  // Jobs are cancelled before the server stops, so handlers blocked in RunJob see their contexts
  // done.
  impl_->root.Cancel();
  impl_->http.Stop();
}

}  // namespace velmdoc::engine
