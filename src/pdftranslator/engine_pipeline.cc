// One full-pipeline run on an engine: the translate request, progress relay and the stop path.
#include "pdftranslator/engine_pipeline.h"

#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <thread>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/json_parse.h"
#include "pdftranslator/engine.h"
#include "pdftranslator/engine_files.h"
#include "pdftranslator/engine_internal.h"

namespace velmdoc::pdftranslator {

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

// Caps the answer body kept in memory at 1 MiB (1 << 20 bytes); chunks beyond it are dropped, not
// failed.
constexpr std::size_t kTranslateBodyLimit = 1 << 20;

// One result, written before `done` is set and read only after.
struct TranslateCall {
  core::OneShot done;
  core::Status result;
};

// A non-empty request model wins over the options' model. The API key and base URL travel only in
// this body.
json TranslateBody(const FullPipelineRequest& r, const EngineOptions& o, const std::string& kind) {
  json kinds = json::array();
  for (const auto& k : r.OutputKinds) kinds.push_back(k);
  return json{
      {"jobId", r.JobID},
      {"jobDir", r.JobDir},
      {"sourceLanguage", r.SourceLanguage},
      {"targetLanguage", r.TargetLanguage},
      {"outputKinds", std::move(kinds)},
      {"apiKey", r.APIKey},
      {"apiBaseURL", r.APIBaseURL},
      {"model", r.Model.empty() ? o.Model : r.Model},
      {"engineKind", kind},
      {"translateTable", o.TranslateTable},
      {"noWatermark", o.NoWatermark},
      {"ocrWorkaround", o.OCRWorkaround},
      {"autoGlossary", o.AutoGlossary},
      {"compatEnhanced", o.CompatEnhanced},
      {"qps", o.QPS},
      {"requestConcurrency", o.RequestConcurrency},
      {"requestTimeoutSec", o.RequestTimeoutSec},
      {"layoutMode", o.LayoutMode},
      {"customFont", o.CustomFont},
      {"scanHint", o.ScanHint},
  };
}

bool IsKnownStage(std::string_view stage) {
  return stage == kStageAnalyzing || stage == kStageTranslating || stage == kStageRendering ||
         stage == kStageCompleted;
}

}  // namespace

std::optional<Progress> ReadEngineProgressFile(const std::string& job_dir) {
  auto data = core::ReadFile(core::JoinPath(job_dir, kProgressFileName));
  if (!data) return std::nullopt;
  json doc = core::ParseExternalJSON(*data);
  if (!doc.is_object()) return std::nullopt;
  std::string stage;
  std::int64_t percent = 0;
  std::string detail;
  // Any present, non-null field of the wrong type rejects the whole file; a missing field keeps
  // its default (empty stage, percent 0, empty detail).
  if (auto it = doc.find("stage"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    stage = it->get<std::string>();
  }
  if (auto it = doc.find("percent"); it != doc.end() && !it->is_null()) {
    // Unsigned values are capped at 100 before the conversion, so a huge uint64 cannot turn
    // negative as int64.
    if (it->is_number_unsigned()) {
      percent = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), 100));
    } else if (it->is_number_integer()) {
      percent = it->get<std::int64_t>();
    } else {
      return std::nullopt;
    }
  }
  if (auto it = doc.find("detail"); it != doc.end() && !it->is_null()) {
    if (!it->is_string()) return std::nullopt;
    detail = it->get<std::string>();
  }
  Progress p;
  std::string_view trimmed = engine_internal::TrimSpace(stage);
  // An empty or unknown stage reports as translating. The percent is clamped to 0..99, e.g. -5
  // gives 0 and 250 gives 99.
  p.Stage = IsKnownStage(trimmed) ? std::string(trimmed) : std::string(kStageTranslating);
  p.Percent = static_cast<int>(std::clamp<std::int64_t>(percent, 0, 99));
  p.Detail = std::move(detail);
  return p;
}

core::Status TranslateOutcome(int status, std::string_view body) {
  json doc = core::ParseExternalJSON(body);
  // A non-blank "error" string wins over the status: {"error":"quota"} with status 200 still fails
  // with "quota". Blank text falls through.
  if (doc.is_object()) {
    auto it = doc.find("error");
    if (it != doc.end() && it->is_string()) {
      const std::string& text = it->get_ref<const std::string&>();
      if (!engine_internal::TrimSpace(text).empty()) return core::Fail(core::Error(text));
    }
  }
  // Any other status fails and quotes the raw body.
  if (status != 200) {
    return core::Fail(core::Errorf("pdftranslator: engine translate status %d: %s", status, body));
  }
  // A 200 answer whose body is not JSON is a decode failure.
  if (doc.is_discarded()) {
    return core::Fail(core::Errorf("pdftranslator: engine decode: %w",
                                   core::Error("invalid JSON in engine answer")));
  }
  // A body of JSON null counts as success.
  if (doc.is_null()) return core::Ok();
  bool ok = false;
  std::string error;
  bool decoded = doc.is_object();
  if (decoded) {
    if (auto it = doc.find("ok"); it != doc.end() && !it->is_null()) {
      decoded = it->is_boolean();
      if (decoded) ok = it->get<bool>();
    }
    if (auto it = doc.find("error"); decoded && it != doc.end() && !it->is_null()) {
      decoded = it->is_string();
      if (decoded) error = it->get<std::string>();
    }
  }
  if (!decoded) {
    return core::Fail(core::Errorf("pdftranslator: engine decode: %w",
                                   core::Error("engine answer is not {ok, error}")));
  }
  // Reached only with an empty or blank error. {"ok":false} therefore succeeds, while
  // {"ok":false,"error":" "} fails with " ".
  if (ok || error.empty()) return core::Ok();
  return core::Fail(core::Errorf("pdftranslator: engine: %s", error));
}

core::Status EngineHTTPWorker::RunFull(const core::Context& ctx, const FullPipelineRequest& request,
                                       const ProgressCallback& progress) {
  // Only one run at a time uses this engine; a second RunFull blocks here until the first returns.
  std::lock_guard run_lock(run_mu_);
  TRY(EnsureProvenEngine(ctx));
  auto report = [&](std::string detail, std::string_view stage, int percent) {
    if (!progress) return;
    Progress p;
    p.Detail = std::move(detail);
    p.Stage = std::string(stage);
    p.Percent = percent;
    progress(p);
  };
  report("正在准备引擎与文档", kStageAnalyzing, 0);

  const EngineOptions& options = request.Options;
  // The worker's own kind, when set, overrides the kind recorded in the request.
  const std::string kind = kind_.empty() ? request.EngineKind : kind_;
  std::string body = TranslateBody(request, options, kind).dump();
  // A cancelled caller returns before anything is touched. Removing the old progress.json keeps an
  // earlier run's progress from being reported for this one.
  if (auto err = ctx.Err()) return core::Fail(*err);
  ::unlink(core::JoinPath(request.JobDir, kProgressFileName).c_str());

  // The request runs on its own task with its own context: the caller's cancellation goes
  // through the stop path instead, so the engine learns about it and its process is reset.
  core::Context request_ctx = core::Context::WithCancel(core::Context::Background());
  auto call = std::make_shared<TranslateCall>();
  // A failure here returns before the thread exists, so Joiner is never built around an unstarted
  // thread.
  TRY(ProveListener());
  std::thread task([this, request_ctx, call, body = std::move(body)]() mutable {
    net::Request req = NewRequest("POST", "/v1/translate");
    req.headers.Set("Content-Type", "application/json");
    req.body = std::move(body);
    std::string answer;
    // Chunks are appended up to the limit; returning Ok keeps the transfer going, so the status is
    // still read.
    req.on_body = [&answer](std::string_view chunk) -> core::Status {
      if (answer.size() < kTranslateBodyLimit) {
        answer.append(chunk.substr(0, kTranslateBodyLimit - answer.size()));
      }
      return core::Ok();
    };
    auto resp = http_.Do(request_ctx, std::move(req));
    // `result` is written before done.Set(), as TranslateCall requires.
    call->result = resp ? TranslateOutcome(resp->status, answer) : core::Fail(resp.error());
    call->done.Set();
  });
  // On every return from here on, Joiner cancels request_ctx and then joins the task. The thread
  // therefore never outlives `call` or the worker, and http_.Do sees the cancellation before the
  // join waits.
  struct Joiner {
    core::Context& ctx;
    std::thread& t;
    ~Joiner() {
      ctx.Cancel();
      t.join();
    }
  } joiner{request_ctx, task};

  // Wakes on the call finishing, on the caller's context ending, or at the next poll tick.
  engine_internal::Waker waker;
  waker.Watch(call->done);
  waker.Watch(ctx.Done());
  auto next_tick = Clock::now() + timings_.progress_poll;
  for (;;) {
    waker.WaitUntil(next_tick);
    if (call->done.IsSet()) {
      // Success needs both a successful call and a live caller; the engine then keeps running and
      // rendering at 95 is reported.
      if (!ctx.IsDone() && call->result) {
        report("", kStageRendering, 95);
        return core::Ok();
      }
      // Otherwise the process is stopped before returning. A cleanup failure outranks both the
      // caller's error and the call's result.
      auto [owned, st] = StopForRetry();
      if (!st) return core::Fail(core::Errorf("翻译进程清理失败: %w", st.error()));
      if (auto err = ctx.Err()) return core::Fail(*err);
      return call->result;
    }
    // The caller was cancelled while the request is still running, so control moves to the stop
    // path.
    if (ctx.IsDone()) break;
    // An early wake from a signal skips polling. next_tick moves in fixed steps, so a slow read
    // does not shift the schedule.
    if (Clock::now() >= next_tick) {
      if (auto p = ReadEngineProgressFile(request.JobDir)) {
        report(p->Detail, p->Stage, p->Percent);
      }
      next_tick += timings_.progress_poll;
    }
  }

  // Stop path: ask the engine to stop, and reset its process when it does not.
  const auto cancelled_at = Clock::now();
  engine_internal::Waker result_waker;
  result_waker.Watch(call->done);
  for (;;) {
    // Each round sends CancelJob under its own timeout, because the caller's context is already
    // done.
    core::Context cancel_ctx =
        core::Context::WithTimeout(core::Context::Background(), timings_.cancel_timeout);
    core::IgnoreError(CancelJob(cancel_ctx, request.JobID),
                      "any answer counts; the engine is reset below when it keeps working");
    cancel_ctx.Cancel();
    report("正在停止翻译，清理完成后即可重新翻译", kStageTranslating, 0);
    // Once kill_after has passed since cancellation, the process is stopped. A worker without
    // launch options gets owned == false and keeps looping until the call finishes.
    if (Clock::now() - cancelled_at >= timings_.kill_after) {
      auto [owned, st] = StopForRetry();
      if (owned && !st) {
        return core::Fail(core::Errorf("翻译进程清理失败，请重启翻译服务: %w", st.error()));
      }
      if (owned) {
        // Cancelling request_ctx ends the blocked HTTP call; Joiner still joins the thread before
        // the function returns.
        request_ctx.Cancel();
        return core::Fail(*ctx.Err());
      }
    }
    // The call ended within cancel_interval. The process is stopped anyway, and the caller's
    // cancellation is reported instead of the call's result.
    if (result_waker.WaitFor(timings_.cancel_interval)) {
      auto [owned, st] = StopForRetry();
      if (!st) return core::Fail(core::Errorf("翻译进程清理失败: %w", st.error()));
      return core::Fail(*ctx.Err());
    }
  }
}

}  // namespace velmdoc::pdftranslator
