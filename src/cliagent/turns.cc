/*
 * Runs command-line agent turns as background tasks and reports each one as a stream of events
 * followed by one closing event. Run checks the request, resolves the executable, records the turn
 * in the guarded map under its ID with a fresh serial and spawns RunTurn on the task group.
 * RunTurn starts the CLI with three pipes and lets PumpStreams feed it the prompt and pass each
 * output line through a Normaliser to Emit. FinalEvent then chooses the closing event. Cancel and
 * Shutdown remove entries and cancel their contexts; Forget checks the serial so a finished turn
 * never removes a newer turn that reused its ID.
 */
#include "cliagent/turns.h"

#include <vector>

#include "cliagent/arguments.h"
#include "cliagent/discovery.h"
#include "cliagent/normalise.h"
#include "core/gofmt.h"
#include "core/json_parse.h"
#include "core/strings.h"
#include "logging/logging.h"
#include "platform/process.h"

namespace velmdoc::cliagent {
namespace {

using nlohmann::json;

json ErrorEvent(std::string message) {
  return {{"type", "error"}, {"message", std::move(message)}};
}

// "text: reason", or the text alone when there is no reason.
std::string WithReason(std::string text, const std::string& reason) {
  if (reason.empty()) return text;
  return text + ": " + reason;
}

struct TurnOutcome {
  platform::ExitStatus exit;
  PumpResult pump;
  bool cancelled = false;
};

// The one final event of a turn that ran.
json FinalEvent(std::string_view runtime, const TurnOutcome& o, const Normaliser& n,
                std::size_t max_line) {
  // Cancellation wins over every other outcome, so a turn stopped by Cancel or Shutdown ends with
  // turn_complete whatever its exit status or output.
  if (o.cancelled) return {{"type", "turn_complete"}};
  if (o.pump.line_too_long) {
    return ErrorEvent(core::Sprintf("%s 输出的一行超过 %d 字节，已停止读取", runtime,
                                    static_cast<unsigned long long>(max_line)));
  }
  // The reason appended to messages is the CLI's own reported failure when there is one, else
  // whatever FailureLine takes from the captured stderr tail.
  std::string reason = n.failure().empty() ? FailureLine(o.pump.stderr_tail) : n.failure();
  if (!o.exit.Success()) {
    std::string cause = platform::ExitText(o.exit);
    logging::Warn("agent_cli: process exited with error", {"err", cause});
    return ErrorEvent(WithReason(core::Sprintf("%s 退出异常: %s", runtime, cause), reason));
  }
  if (!n.failure().empty()) {
    return ErrorEvent(core::Sprintf("%s 执行失败: %s", runtime, n.failure()));
  }
  // A clean exit with no reported failure is still an error unless the normaliser saw the CLI's
  // end-of-turn line.
  if (!n.final_seen()) {
    return ErrorEvent(WithReason(core::Sprintf("%s 未返回最终结果就退出了", runtime), reason));
  }
  return {{"type", "turn_complete"}};
}

}  // namespace

Turns::Turns(TurnsOptions options) : options_(std::move(options)) {
  if (!options_.find) {
    options_.find = [](const std::string& name) {
      return FindCLIExecutable(name, ProcessEnvironment());
    };
  }
}

Turns::~Turns() { Shutdown(); }

core::Status Turns::Run(TurnRequest request) {
  if (request.turn_id.empty()) return core::Fail(kErrNoTurnID);
  request.prompt = std::string(core::TrimSpace(request.prompt));
  if (request.prompt.empty()) return core::Fail(kErrEmptyPrompt);
  TRY(CheckSessionID(request.session_id));
  // An unknown runtime is reported by the turn itself; its name is never looked up.
  std::string executable;
  // An unknown runtime leaves the executable empty but still registers and spawns the turn, whose
  // task then emits the error event.
  if (ParseRuntime(request.runtime)) {
    auto found = options_.find(request.runtime);
    if (!found) {
      return core::Fail(core::Errorf("无法启动 %s CLI: %w", request.runtime, found.error()));
    }
    executable = *found;
  }
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  std::uint64_t serial = 0;
  {
    std::lock_guard lock(mu_);
    if (closed_) return core::Fail(kErrTurnsClosed);
    // A second Run with the ID of a turn still in the map is refused; the ID is free again once
    // the turn is forgotten or cancelled.
    if (turns_.contains(request.turn_id)) {
      return core::Fail(core::KindErrorf(kErrTurnRunning, "agent_cli: turn %q is already running",
                                         request.turn_id));
    }
    serial = next_serial_++;
    turns_.emplace(request.turn_id, Entry{ctx, serial});
  }
  bool started = tasks_.Spawn(
      [this, request, executable, ctx, serial] { RunTurn(request, executable, ctx, serial); });
  // Spawn can refuse; the entry just added is then removed by its serial and the caller gets
  // kErrTurnsClosed.
  if (!started) {
    Forget(request.turn_id, serial);
    return core::Fail(kErrTurnsClosed);
  }
  return core::Ok();
}

void Turns::RunTurn(const TurnRequest& request, const std::string& executable,
                    const core::Context& ctx, std::uint64_t serial) {
  auto runtime = ParseRuntime(request.runtime);
  json final_event;
  if (!runtime) {
    final_event = ErrorEvent("未知 CLI 引擎: " + request.runtime);
  } else {
    Normaliser normaliser(*runtime);
    platform::Process p =
        platform::CommandContext(ctx, executable, TurnArguments(*runtime, request.session_id));
    p.options().std_in = platform::Stdio::Pipe();
    p.options().std_out = platform::Stdio::Pipe();
    p.options().std_err = platform::Stdio::Pipe();
    // A start that fails after the context was cancelled ends quietly with turn_complete instead
    // of an error.
    if (auto st = p.Start(); !st) {
      final_event =
          ctx.IsDone()
              ? json{{"type", "turn_complete"}}
              : ErrorEvent(core::Sprintf("启动 %s 失败: %s", request.runtime, st.error().text()));
    } else {
      TurnOutcome outcome;
      core::UniqueFd exit_watch = p.ExitWatch();
      PumpOptions o;
      o.stdin_fd = p.StdinFd();
      o.input = request.prompt;
      o.close_stdin = [&p] { p.CloseStdin(); };
      o.stdout_fd = p.StdoutFd();
      o.stderr_fd = p.StderrFd();
      o.exit_fd = exit_watch.get();
      o.kill = [&p] { p.Kill(); };
      o.max_line = options_.max_line;
      o.on_line = [&](std::string_view line) {
        if (core::TrimSpace(line).empty()) return;
        json value = core::ParseExternalJSON(line);
        if (value.is_discarded()) return;
        for (const json& event : normaliser.Line(value)) Emit(request.turn_id, event);
      };
      outcome.pump = PumpStreams(std::move(o));
      auto waited = p.Wait();
      // This is read after Wait, so a context cancelled while the process ran counts as a
      // cancellation whatever the exit status.
      outcome.cancelled = ctx.IsDone();
      if (waited) outcome.exit = *waited;
      final_event = FinalEvent(request.runtime, outcome, normaliser, options_.max_line);
    }
  }
  // The entry is forgotten before the final event goes out, so a page that reacts to that event
  // can at once start a new turn with the same ID.
  Forget(request.turn_id, serial);
  ctx.Cancel();
  Emit(request.turn_id, final_event);
}

void Turns::Cancel(const std::string& turn_id) {
  std::optional<core::Context> ctx;
  {
    std::lock_guard lock(mu_);
    auto it = turns_.find(turn_id);
    if (it == turns_.end()) return;
    ctx = it->second.ctx;
    turns_.erase(it);
  }
  ctx->Cancel();
}

// closed_ is set under the same lock that empties the map, so no Run can register a turn this call
// would miss. Contexts are cancelled outside the lock, then JoinAll waits for every task and its
// final event.
void Turns::Shutdown() {
  std::vector<core::Context> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, entry] : turns_) running.push_back(entry.ctx);
    turns_.clear();
  }
  for (const auto& ctx : running) ctx.Cancel();
  tasks_.JoinAll();
}

std::size_t Turns::Running() const {
  std::lock_guard lock(mu_);
  return turns_.size();
}

void Turns::Emit(const std::string& turn_id, const json& payload) const {
  if (options_.emit) options_.emit(kEventPrefix + turn_id, payload);
}

void Turns::Forget(const std::string& turn_id, std::uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = turns_.find(turn_id);
  if (it != turns_.end() && it->second.serial == serial) turns_.erase(it);
}

}  // namespace velmdoc::cliagent
