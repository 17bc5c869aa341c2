// Finding the user's own command-line agents (codex, claude) and the versions they report.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "core/result.h"

namespace velmdoc::cliagent {

inline constexpr core::ErrorKind kErrCLINotFound{"agent_cli: binary not found"};

// Reads one environment variable; nullopt when it is unset.
using EnvLookup = std::function<std::optional<std::string>(const std::string& name)>;
EnvLookup ProcessEnvironment();

// Where `name` is looked for after the search path, in order: npm's global prefix (the
// configured prefix, ~/.npm-global, nvm's node versions, newest first), ~/.local/bin,
// Claude Code's own ~/.claude/local, ~/.cargo/bin, Homebrew on Linux and /usr/local/bin.
std::vector<std::string> CandidatePaths(const std::string& name, const EnvLookup& env);

// The search path first (absolute directories only), then the candidates; the first regular
// executable file wins. Otherwise kErrCLINotFound: "binary "NAME" not found in PATH or
// standard directories".
core::Result<std::string> FindCLIExecutable(const std::string& name, const EnvLookup& env);

// Runs `path --version` with a bound and keeps its first output line (standard output, or
// standard error when that is all it printed).
core::Result<std::string> RunVersionCommand(const std::string& path,
                                            std::chrono::milliseconds bound);

// Version answers per executable path, failures included, kept for a while so that opening the
// agent screens does not start the CLIs every time. Shared by every caller; thread-safe.
class VersionCache {
 public:
  using Clock = std::chrono::steady_clock;
  using Runner = std::function<core::Result<std::string>(const std::string& path)>;

  static constexpr std::chrono::seconds kLifetime{60};
  static constexpr std::chrono::seconds kProbeBound{4};

  explicit VersionCache(Runner run = nullptr, std::function<Clock::time_point()> now = nullptr);

  core::Result<std::string> Probe(const std::string& path);

 private:
  struct Item {
    core::Result<std::string> version;
    Clock::time_point at;
  };
  Runner run_;
  std::function<Clock::time_point()> now_;
  std::shared_mutex mu_;
  std::map<std::string, Item> items_;  // guarded by mu_
};

}  // namespace velmdoc::cliagent
