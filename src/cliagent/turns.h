// Command-line agent turns: each turn starts the CLI once, feeds it the prompt, turns its JSON
// lines into "velmdoc:cli-agent-event:<turnId>" events and ends with exactly one "error" or
// "turn_complete". Running turns are kept in one guarded map so that a page can cancel them;
// cancelling kills the CLI's whole process tree.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "cliagent/line_reader.h"
#include "core/context.h"
#include "core/result.h"
#include "core/task_group.h"

namespace velmdoc::cliagent {

inline constexpr char kEventPrefix[] = "velmdoc:cli-agent-event:";

inline constexpr core::ErrorKind kErrEmptyPrompt{"提示词不能为空"};
inline constexpr core::ErrorKind kErrTurnRunning{"agent_cli: turn is already running"};
inline constexpr core::ErrorKind kErrNoTurnID{"agent_cli: turn id is empty"};
inline constexpr core::ErrorKind kErrTurnsClosed{"agent_cli: shutting down"};

struct TurnRequest {
  std::string turn_id;
  std::string runtime;  // "codex" or "claude"
  std::string prompt;
  std::string session_id;  // empty or "undefined": a new session
};

struct TurnsOptions {
  std::function<void(const std::string& name, const nlohmann::json& payload)> emit;
  // Finds an agent's executable by name (FindCLIExecutable over this process's environment
  // when unset).
  std::function<core::Result<std::string>(const std::string& name)> find;
  std::size_t max_line = kMaxLineBytes;
};

class Turns {
 public:
  explicit Turns(TurnsOptions options);
  ~Turns();  // Shutdown()
  Turns(const Turns&) = delete;
  Turns& operator=(const Turns&) = delete;

  // Checks the request, finds the CLI and starts the turn's task; the failures before the start
  // are returned, every later one arrives as the turn's "error" event.
  core::Status Run(TurnRequest request);
  // Kills the turn's CLI; the turn then ends with "turn_complete". Unknown IDs are ignored.
  void Cancel(const std::string& turn_id);
  // Cancels every running turn, refuses new ones and waits for every task to end.
  void Shutdown();
  std::size_t Running() const;

 private:
  void RunTurn(const TurnRequest& request, const std::string& executable, const core::Context& ctx,
               std::uint64_t serial);
  void Emit(const std::string& turn_id, const nlohmann::json& payload) const;
  // Removes the turn's entry unless a later turn with the same ID has taken its place.
  void Forget(const std::string& turn_id, std::uint64_t serial);

  struct Entry {
    core::Context ctx;
    std::uint64_t serial;
  };

  TurnsOptions options_;
  mutable std::mutex mu_;
  std::map<std::string, Entry> turns_;  // guarded by mu_
  std::uint64_t next_serial_ = 1;       // guarded by mu_
  bool closed_ = false;                 // guarded by mu_
  core::TaskGroup tasks_;
};

}  // namespace velmdoc::cliagent
