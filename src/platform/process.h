// Child processes: one options struct per program, every child in its own process group and
// recorded in a process-wide registry so that shutdown can kill every tree ever started.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "core/unique_fd.h"

namespace velmdoc::platform {

inline constexpr core::ErrorKind kErrProcessNotStarted{"exec: not started"};
inline constexpr core::ErrorKind kErrProcessAlreadyStarted{"exec: already started"};
// Wait(bound) returned while the process was still running.
inline constexpr core::ErrorKind kErrWaitTimeout{"exec: process still running"};

// Where one standard stream of the child goes.
struct Stdio {
  enum class Mode { kInherit, kNull, kPipe, kFile };
  Mode mode = Mode::kInherit;
  std::string path;     // kFile only
  bool append = false;  // kFile output only: append instead of truncating

  static Stdio Inherit() { return {}; }
  static Stdio Null() { return {Mode::kNull, {}, false}; }
  static Stdio Pipe() { return {Mode::kPipe, {}, false}; }
  static Stdio File(std::string path, bool append = false) {
    return {Mode::kFile, std::move(path), append};
  }
};

struct ProcessOptions {
  std::string program;  // a path, or a name looked up in PATH
  std::vector<std::string> args;
  // "NAME=value" entries; nullopt inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  std::string working_dir;  // empty: this process's
  Stdio std_in;
  Stdio std_out;
  Stdio std_err;
};

// How a reaped child ended.
struct ExitStatus {
  int code = -1;   // exit code, or -1 when ended by a signal
  int signal = 0;  // terminating signal, or 0
  bool Success() const { return code == 0; }
};

// Go's text for how a child ended: "exit status 3", "signal: killed".
std::string ExitText(const ExitStatus& status);

// A child process handle. Created through Command/CommandContext (not started); movable.
class Process {
 public:
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // closes this side's pipes; a running child keeps running (KillAll finds it)

  // Options may be changed until Start.
  ProcessOptions& options();

  core::Status Start();
  // Waits for the exit and reaps the child. Later calls return the same status.
  core::Result<ExitStatus> Wait();
  // As Wait, but fails with kErrWaitTimeout if the child is still running after `bound`.
  core::Result<ExitStatus> Wait(std::chrono::milliseconds bound);
  // Kills the child's tree (its process group, then every other descendant). Does nothing once
  // the child has been reaped or if it never started.
  void Kill();

  // A descriptor of its own that polls readable once the child has exited (before it is
  // reaped); invalid before Start, after the reap, or where the system has no such descriptor.
  core::UniqueFd ExitWatch() const;

  int Pid() const;  // 0 before Start
  bool Started() const;
  std::optional<ExitStatus> Status() const;  // set once reaped
  int ExitCode() const;                      // -1 while running or when ended by a signal

  // This side of the pipes chosen with Stdio::Pipe(); -1 otherwise. Owned by the handle.
  int StdinFd() const;
  int StdoutFd() const;
  int StderrFd() const;
  void CloseStdin();
  // Reads the pipe until end of file.
  core::Result<std::string> ReadAllStdout();
  core::Result<std::string> ReadAllStderr();

  struct State;

 private:
  friend Process Command(std::string program, std::vector<std::string> args);
  friend Process CommandContext(const core::Context& ctx, std::string program,
                                std::vector<std::string> args);
  explicit Process(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;  // null once moved from
};

// A registered handle that is not started.
Process Command(std::string program, std::vector<std::string> args);
// Same, and the child's tree is killed when `ctx` ends (Start fails if it already has).
Process CommandContext(const core::Context& ctx, std::string program,
                       std::vector<std::string> args);
// Kills the tree of every registered child that was started and not yet reaped.
void KillAll();

// This process's environment as "NAME=value" entries, for building a child's.
std::vector<std::string> CurrentEnvironment();

// Sends this process SIGTERM once the process that started it exits, even without a word. Not a
// parent-death signal: that fires when the spawning thread ends, and the application starts its
// helpers from short-lived task threads.
void TerminateWhenParentExits();

}  // namespace velmdoc::platform
