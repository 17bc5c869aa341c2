/*
 * Starts the agent service process, proves it ready and keeps it alive on a background task. Start
 * validates the config, stops any earlier supervision and calls Launch, which starts the process
 * with piped output, waits for the one-line ready handshake through an OutputPump and writes the
 * discovery file; only then is the status set to running and Supervise spawned. Supervise reaps
 * each exit and relaunches with doubling delays up to max_relaunches, ending as stopped or broken.
 * Each Supervision's done signal identifies the current supervision under mu_, so a replaced
 * supervision never overwrites the status.
 */
#include "agent/supervisor.h"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "agent/discovery.h"
#include "agent/environment.h"
#include "agent/output_pump.h"
#include "core/crypto.h"
#include "core/gofmt.h"
#include "core/json_parse.h"
#include "core/strings.h"
#include "logging/redact.h"
#include "platform/process.h"

namespace velmdoc::agent {
namespace {

using Clock = std::chrono::steady_clock;

struct ReadyRecord {
  int port = 0;
  int pid = 0;
  std::string generation;
};

// Accepts only a JSON object whose type is "ready", protocolVersion is 1, port is in 1..65535, pid
// is a positive int and generation is non-blank. A missing or wrongly typed field reads as empty
// or zero and so fails these checks. Example: type "ready", protocolVersion 1, port 4312, pid 77
// and generation "g" give a record with port 4312.
core::Result<ReadyRecord> ParseReady(const std::string& line) {
  auto j = core::ParseExternalJSON(line);
  if (j.is_discarded() || !j.is_object()) {
    return core::Fail(
        core::Errorf("agent: invalid ready handshake: %w", core::Error("not a JSON object")));
  }
  auto text = [&](const char* key) -> std::string {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto integer = [&](const char* key) -> long long {
    auto it = j.find(key);
    return it != j.end() && it->is_number_integer() ? it->get<long long>() : 0;
  };
  ReadyRecord r;
  long long version = integer("protocolVersion");
  long long port = integer("port");
  long long pid = integer("pid");
  r.generation = text("generation");
  if (text("type") != "ready" || version != 1 || port < 1 || port > 65535 || pid <= 0 ||
      pid > INT32_MAX || core::TrimSpace(r.generation).empty()) {
    return core::Fail(core::Error("agent: incompatible ready handshake"));
  }
  r.port = static_cast<int>(port);
  r.pid = static_cast<int>(pid);
  return r;
}

std::string BaseURL(int port) { return "http://127.0.0.1:" + std::to_string(port); }

}  // namespace

struct Supervisor::Running {
  platform::Process process;
  std::unique_ptr<OutputPump> pump;
  ReadyRecord ready;
};

struct Supervisor::Supervision {
  core::Context ctx;
  std::shared_ptr<core::OneShot> done = std::make_shared<core::OneShot>();
  ServiceConfig config;
};

// Masks the local token and, where OpenKestoEnv holds them, the two key variables; other
// environment values pass through.
std::string Redact(std::string_view text, const ServiceConfig& config) {
  std::vector<std::string> secrets{config.LocalToken};
  for (const char* name : {"ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY"}) {
    auto it = config.OpenKestoEnv.find(name);
    if (it != config.OpenKestoEnv.end()) secrets.push_back(it->second);
  }
  return logging::Redact(text, secrets);
}

std::string RedactedError(const std::optional<core::Error>& err, const ServiceConfig& config) {
  if (!err) return "agent exited unexpectedly";
  return Redact(err->text(), config);
}

// The service's own variables are set after OpenKestoEnv is copied, so they override entries of
// the same name.
std::vector<std::string> ServiceEnvironment(const ServiceConfig& config) {
  std::map<std::string, std::string> env = config.OpenKestoEnv;
  env["QORV_LOCAL_TOKEN"] = config.LocalToken;
  env["QORV_MODELS_JSON"] = nlohmann::json(NormalizeModels(config.Models)).dump();
  env["QORV_DEFAULT_MODEL"] = config.DefaultModel;
  env["QORV_WORKSPACES_DIR"] = config.WorkspacesDir;
  std::vector<std::string> out;
  // The map gives a sorted list with one entry per name.
  for (const auto& [name, value] : env) out.push_back(name + "=" + value);  // map: byte order
  return out;
}

// Checks run in order: the six required fields must be non-blank, the token must be at least 32
// bytes, and the models must normalize to a non-empty list. The default model is compared byte for
// byte against the raw list, so a default that differs from its entry only by spacing fails.
core::Status ValidateServiceConfig(const ServiceConfig& c) {
  const std::pair<const std::string*, const char*> required[] = {
      {&c.EntryPath, "entry"},  {&c.ClaudePath, "companion"},    {&c.LocalToken, "token"},
      {&c.ConfigDir, "config"}, {&c.WorkspacesDir, "workspace"}, {&c.DiscoveryPath, "discovery"}};
  for (const auto& [field, label] : required) {
    if (core::TrimSpace(*field).empty()) {
      return core::Fail(core::Errorf("agent: %s configuration is required", label));
    }
  }
  if (c.LocalToken.size() < 32) return core::Fail(core::Error("agent: local token is too short"));
  bool listed = std::find(c.Models.begin(), c.Models.end(), c.DefaultModel) != c.Models.end();
  if (NormalizeModels(c.Models).empty() || !listed) {
    return core::Fail(core::Error("agent: model configuration is invalid"));
  }
  return core::Ok();
}

// 32 random bytes encode to 64 hex characters, above the 32-byte minimum that
// ValidateServiceConfig demands.
core::Result<std::string> NewLocalToken() {
  auto bytes = core::RandomBytes(32);
  if (!bytes) return core::Fail(core::Errorf("agent: generate local token: %w", bytes.error()));
  return core::HexEncode(*bytes);
}

Supervisor::Supervisor(SupervisorOptions options) : options_(std::move(options)) {}

// Stop waits at most stop_timeout; JoinAll then waits for the supervision task itself, which the
// cancel makes end, so no task touches the object after destruction.
Supervisor::~Supervisor() {
  core::IgnoreError(Stop(core::Context::Background()), "the service is killed either way");
  tasks_.JoinAll();
}

// Any failure after the process starts kills it and waits for it, so no unproven service is left
// running.
core::Result<std::unique_ptr<Supervisor::Running>> Supervisor::Launch(const core::Context& ctx,
                                                                      const ServiceConfig& config) {
  auto run = std::make_unique<Running>(Running{
      platform::CommandContext(
          ctx, config.EntryPath,
          {"serve", "--host", "127.0.0.1", "--port", "0", "--claude-cli", config.ClaudePath}),
      nullptr,
      {}});
  platform::ProcessOptions& o = run->process.options();
  o.working_dir = config.WorkspacesDir;
  o.env = ServiceEnvironment(config);
  o.std_in = platform::Stdio::Null();
  o.std_out = platform::Stdio::Pipe();
  o.std_err = platform::Stdio::Pipe();
  if (auto started = run->process.Start(); !started) {
    return core::Fail(core::Errorf("agent: start service: %w", started.error()));
  }
  auto sink = options_.sink;
  // The pump gets duplicated descriptors because it takes ownership and closes them, while the
  // process object keeps its own.
  run->pump =
      std::make_unique<OutputPump>(::dup(run->process.StdoutFd()), ::dup(run->process.StderrFd()),
                                   [sink, config](std::string_view line) {
                                     // The sink and a copy of the config are captured by value, so
                                     // lines keep being redacted after Launch returns.
                                     if (sink) sink(Redact(line, config));
                                   });
  auto kill = [&run](core::Error err) {
    run->process.Kill();
    core::IgnoreError(run->process.Wait(), "the handshake's error is the one to report");
    return core::Fail(std::move(err));
  };
  auto line = run->pump->WaitFirstLine(Clock::now() + options_.ready_timeout);
  // The context is checked first, so a cancel during the wait is reported as the cancel and not as
  // a time-out or a read error.
  if (ctx.IsDone()) return kill(*ctx.Err());
  if (!line) return kill(core::Error(kErrHandshakeTimeout));
  if (!*line) {
    // The too-large error is passed on as it is, without the read prefix.
    if (line->error().Is(kErrHandshakeTooLarge)) return kill(line->error());
    return kill(core::Errorf("agent: read ready handshake: %w", line->error()));
  }
  auto ready = ParseReady(**line);
  if (!ready) return kill(ready.error());
  run->ready = *ready;
  // The discovery file publishes the loopback URL, the local token and the ready pid and
  // generation; if writing it fails, the service is killed.
  Discovery record{1, BaseURL(ready->port), config.LocalToken, ready->pid, ready->generation};
  if (auto written = WriteDiscovery(config.DiscoveryPath, record); !written) {
    return kill(written.error());
  }
  return run;
}

// Stop must succeed first; if it times out, Start fails and nothing new launches. The new context
// derives from ctx, so ending ctx ends this supervision, and the status becomes running only after
// Launch has proved the handshake.
core::Status Supervisor::Start(const core::Context& ctx, const ServiceConfig& config) {
  TRY(ValidateServiceConfig(config));
  TRY(Stop(core::Context::Background()));
  auto sup = std::make_shared<Supervision>(Supervision{core::Context::WithCancel(ctx), {}, config});
  sup->done = std::make_shared<core::OneShot>();
  auto proc = Launch(sup->ctx, config);
  if (!proc) {
    sup->ctx.Cancel();
    return core::Fail(proc.error());
  }
  {
    std::lock_guard lock(mu_);
    cancel_ = sup->ctx;
    done_ = sup->done;
    config_ = config;
    const ReadyRecord& r = (*proc)->ready;
    status_ = {"running", BaseURL(r.port), r.pid, r.generation, ""};
  }
  // The process is wrapped in a shared_ptr so the task lambda can capture it by copy and Supervise
  // can move it out.
  auto owned = std::make_shared<std::unique_ptr<Running>>(std::move(*proc));
  bool spawned = tasks_.Spawn([this, sup, owned] { Supervise(sup, std::move(*owned)); });
  // When no task can be spawned, the service is cancelled and the supervision finishes as stopped,
  // while Start still returns success.
  if (!spawned) {
    sup->ctx.Cancel();
    Finish(*sup, "stopped", "");
  }
  return core::Ok();
}

// The exit is awaited first; the pump then gets up to pipe_grace for both pipes to close and is
// stopped regardless, in case a descendant still holds a pipe open. Discovery removal is keyed by
// this process's generation.
std::optional<core::Error> Supervisor::Reap(Running& proc, const ServiceConfig& config) {
  auto exit = proc.process.Wait();
  proc.pump->WaitDrained(options_.pipe_grace);
  proc.pump->Stop();
  core::IgnoreError(RemoveDiscovery(config.DiscoveryPath, proc.ready.generation),
                    "a file that cannot be removed is replaced by the next start");
  // A clean exit gives no error, which RedactedError later reports as an unexpected exit.
  if (!exit) return exit.error();
  if (exit->Success()) return std::nullopt;
  return core::Error(platform::ExitText(*exit));
}

// relaunches counts for the whole supervision and is not reset after a successful relaunch, so at
// most max_relaunches relaunches happen in total.
void Supervisor::Supervise(std::shared_ptr<Supervision> sup, std::unique_ptr<Running> proc) {
  int relaunches = 0;
  while (true) {
    std::optional<core::Error> last = Reap(*proc, sup->config);
    proc.reset();
    if (sup->ctx.IsDone()) return Finish(*sup, "stopped", "");
    while (!proc) {
      if (relaunches >= options_.max_relaunches) {
        return Finish(*sup, "broken", RedactedError(last, sup->config));
      }
      // The delay doubles: with a 100 ms base the waits are 100, 200 and 400 ms. A true result
      // means the context ended during the wait.
      if (sup->ctx.WaitFor(options_.relaunch_base_delay * (1 << relaunches))) {
        return Finish(*sup, "stopped", "");
      }
      ++relaunches;
      auto next = Launch(sup->ctx, sup->config);
      if (!next) {
        last = next.error();
        // A failed launch counts against the limit like an exit does, and its error becomes the
        // one reported when the limit is reached.
        if (sup->ctx.IsDone()) return Finish(*sup, "stopped", "");
        continue;
      }
      proc = std::move(*next);
    }
    // A replaced supervision winds down without touching the status.
    ServiceStatus running{"running", BaseURL(proc->ready.port), proc->ready.pid,
                          proc->ready.generation, ""};
    if (SetStatusIfCurrent(*sup, running) && options_.on_status) options_.on_status(running);
  }
}

// Equal done pointers mean this supervision is still the one that Start last installed.
bool Supervisor::SetStatusIfCurrent(const Supervision& sup, const ServiceStatus& status) {
  std::lock_guard lock(mu_);
  if (done_ != sup.done) return false;
  status_ = status;
  return true;
}

// Only the current supervision clears cancel_ and done_ and publishes its final status, and
// on_status runs outside the lock.
void Supervisor::Finish(const Supervision& sup, const std::string& state,
                        const std::string& error) {
  ServiceStatus final_status{state, "", 0, "", error};
  bool current = false;
  {
    std::lock_guard lock(mu_);
    current = done_ == sup.done;
    if (current) {
      cancel_.reset();
      done_.reset();
      status_ = final_status;
    }
  }
  if (current && options_.on_status) options_.on_status(final_status);
  // The done signal is set in every case and only after the status is published, so a Stop that
  // sees it also sees the final status.
  sup.done->Set();
}

// The context and done signal are copied under the lock and awaited without it, so Finish can take
// mu_. The result is Ok when nothing runs or the supervision ends within stop_timeout; otherwise
// it is the caller's context error or kErrStopTimeout.
core::Status Supervisor::Stop(const core::Context& ctx) {
  std::optional<core::Context> cancel;
  std::shared_ptr<core::OneShot> done;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    done = done_;
  }
  if (!cancel || !done) return core::Ok();
  cancel->Cancel();
  // Woken by the supervision's end or by the caller's context, whichever comes first.
  auto either = std::make_shared<core::OneShot>();
  auto on_done = done->OnSet([either] { either->Set(); });
  auto on_ctx = ctx.Done().OnSet([either] { either->Set(); });
  either->WaitFor(options_.stop_timeout);
  if (on_done != 0) done->RemoveCallback(on_done);
  if (on_ctx != 0) ctx.Done().RemoveCallback(on_ctx);
  if (done->IsSet()) return core::Ok();
  if (ctx.IsDone()) return core::Fail(*ctx.Err());
  return core::Fail(kErrStopTimeout);
}

ServiceStatus Supervisor::Status() const {
  std::lock_guard lock(mu_);
  return status_;
}

// The address and generation come from the status, and the token and models come from the config
// last started.
core::Result<Connection> Supervisor::GetConnection() const {
  std::lock_guard lock(mu_);
  if (status_.state != "running" || status_.baseUrl.empty() || config_.LocalToken.empty()) {
    return core::Fail(kErrServiceNotRunning);
  }
  return Connection{status_.baseUrl, config_.LocalToken, config_.Models, config_.DefaultModel,
                    status_.generation};
}

}  // namespace velmdoc::agent
