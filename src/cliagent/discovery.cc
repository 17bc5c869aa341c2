/*
 * Finds agent executables and asks them for their versions. FindCLIExecutable tries each absolute
 * PATH directory, then the list from CandidatePaths, which combines npm prefixes (from the
 * environment and ~/.npmrc), nvm's node versions newest first, and fixed home and system
 * directories with duplicates removed. RunVersionCommand starts `path --version` under a timeout
 * and reads its pipes through PumpStreams. VersionCache wraps the runner and keeps each path's
 * answer, failures included, for kLifetime under a shared mutex. Environment variables are read
 * only through the EnvLookup passed in; ~/.npmrc is read from disk.
 */
#include "cliagent/discovery.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "cliagent/line_reader.h"
#include "core/context.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "platform/process.h"

namespace velmdoc::cliagent {
namespace {

namespace fs = std::filesystem;

// stat follows symlinks, so a link to a regular executable file also counts; a directory with the
// execute bit does not.
bool IsExecutableFile(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// An unset variable and an empty one both come back as "".
std::string Env(const EnvLookup& env, const char* name) { return env(name).value_or(""); }

// The "prefix=" setting of the user's ~/.npmrc, where `npm i -g` installs then.
std::string NpmrcPrefix(const std::string& home) {
  // A missing file makes the first getline fail, so {} is returned. The first line whose key is
  // "prefix" followed by "=" wins, e.g. "prefix = ~/npm" with home "/home/u" gives "/home/u/npm";
  // "prefixes=x" is skipped because "es=x" does not start with "=".
  std::ifstream in(home + "/.npmrc");
  std::string line;
  while (std::getline(in, line)) {
    std::string_view l = core::TrimSpace(line);
    if (!l.starts_with("prefix")) continue;
    std::string_view rest = core::TrimSpace(l.substr(6));
    if (!rest.starts_with('=')) continue;
    std::string value(core::TrimSpace(rest.substr(1)));
    if (value.starts_with("~/")) value = home + value.substr(1);
    return value;
  }
  return {};
}

// "v20.11.0" as {20, 11, 0}.
std::vector<long> VersionNumbers(const std::string& name) {
  // Every run of digits becomes one number and everything else is skipped, so a name without
  // digits gives an empty list.
  std::vector<long> out;
  const char* p = name.c_str();
  while (*p != '\0') {
    if (std::isdigit(static_cast<unsigned char>(*p))) {
      char* end = nullptr;
      out.push_back(std::strtol(p, &end, 10));
      p = end;
    } else {
      ++p;
    }
  }
  return out;
}

// nvm keeps one global prefix per node version: the newest first.
std::vector<std::string> NvmBins(const std::string& nvm_dir) {
  std::vector<std::pair<std::vector<long>, std::string>> found;
  std::error_code ec;
  // The error_code overload means a missing versions directory just yields no entries instead of
  // throwing.
  for (const auto& entry : fs::directory_iterator(nvm_dir + "/versions/node", ec)) {
    found.emplace_back(VersionNumbers(entry.path().filename().string()),
                       entry.path().string() + "/bin");
  }
  // Pairs are sorted in descending order, comparing versions lexicographically, so {20,11,0} comes
  // before {18,19,1} and {20,1} before {20}; equal versions fall back to the path.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a > b; });
  std::vector<std::string> bins;
  for (auto& [version, bin] : found) bins.push_back(std::move(bin));
  return bins;
}

}  // namespace

EnvLookup ProcessEnvironment() {
  // getenv is called on every lookup, so the result reflects the environment at call time. A
  // variable set to an empty value gives "", not nullopt.
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (v == nullptr) return std::nullopt;
    return std::string(v);
  };
}

std::vector<std::string> CandidatePaths(const std::string& name, const EnvLookup& env) {
  const std::string home = Env(env, "HOME");
  std::vector<std::string> dirs;
  // Both spellings are checked and each can add a directory; if they repeat a path, the
  // deduplication below keeps only the first.
  for (const char* var : {"NPM_CONFIG_PREFIX", "npm_config_prefix"}) {
    if (std::string prefix = Env(env, var); !prefix.empty()) dirs.push_back(prefix + "/bin");
  }
  // Without HOME, only npm prefixes from the environment and the two system directories remain.
  if (!home.empty()) {
    if (std::string prefix = NpmrcPrefix(home); !prefix.empty()) dirs.push_back(prefix + "/bin");
    dirs.push_back(home + "/.npm-global/bin");
    std::string nvm = Env(env, "NVM_DIR");
    for (auto& bin : NvmBins(nvm.empty() ? home + "/.nvm" : nvm)) dirs.push_back(std::move(bin));
    dirs.push_back(home + "/.local/bin");
    dirs.push_back(home + "/.claude/local");
    dirs.push_back(home + "/.cargo/bin");
    dirs.push_back(home + "/.linuxbrew/bin");
  }
  dirs.push_back("/home/linuxbrew/.linuxbrew/bin");
  dirs.push_back("/usr/local/bin");
  std::vector<std::string> out;
  for (const auto& dir : dirs) {
    // Relative directories, such as a relative npm prefix or HOME, are dropped. The deduplication
    // keeps the first occurrence, so the search order is preserved.
    if (!dir.starts_with('/')) continue;
    std::string path = dir + "/" + name;
    if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
  }
  return out;
}

core::Result<std::string> FindCLIExecutable(const std::string& name, const EnvLookup& env) {
  // An empty name, or one containing "/", skips both searches and goes straight to
  // kErrCLINotFound; such a name is never tried as a path.
  if (!name.empty() && name.find('/') == std::string::npos) {
    const std::string search_path = env("PATH").value_or("");
    std::string_view path = search_path;
    // Each ":"-separated segment is tried in turn, and the segment after the last colon is handled
    // before the break. Empty segments, and an empty or unset PATH, fail the "/" test and are
    // skipped.
    while (true) {
      std::size_t colon = path.find(':');
      std::string dir(path.substr(0, colon));
      if (dir.starts_with('/') && IsExecutableFile(dir + "/" + name)) return dir + "/" + name;
      if (colon == std::string_view::npos) break;
      path.remove_prefix(colon + 1);
    }
    for (const auto& candidate : CandidatePaths(name, env)) {
      if (IsExecutableFile(candidate)) return candidate;
    }
  }
  return core::Fail(core::KindErrorf(kErrCLINotFound,
                                     "binary %q not found in PATH or standard directories", name));
}

core::Result<std::string> RunVersionCommand(const std::string& path,
                                            std::chrono::milliseconds bound) {
  // The context carries the bound; its error state after Wait shows whether the run outlived it.
  core::Context ctx = core::Context::WithTimeout(core::Context::Background(), bound);
  platform::Process p = platform::CommandContext(ctx, path, {"--version"});
  // Null standard input means a CLI that reads input sees end of file at once rather than waiting.
  p.options().std_in = platform::Stdio::Null();
  p.options().std_out = platform::Stdio::Pipe();
  p.options().std_err = platform::Stdio::Pipe();
  if (auto started = p.Start(); !started) return core::Fail(started.error());
  std::string first;
  PumpOptions o;
  o.stdout_fd = p.StdoutFd();
  o.stderr_fd = p.StderrFd();
  core::UniqueFd exit_watch = p.ExitWatch();
  o.exit_fd = exit_watch.get();
  o.kill = [&p] { p.Kill(); };
  o.max_line = 65536;
  // Only the first non-blank output line is kept, trimmed: a blank line leaves `first` empty, so
  // the next line can still fill it.
  o.on_line = [&first](std::string_view line) {
    if (first.empty()) first = core::TrimSpace(line);
  };
  PumpResult out = PumpStreams(std::move(o));
  auto status = p.Wait();
  // The context's error is read before Cancel, so the check below reflects only what happened
  // during the run.
  std::optional<core::Error> ended = ctx.Err();
  ctx.Cancel();
  // Failures are checked in order: Wait itself failing, then the timeout, then a non-zero exit
  // reported with FailureLine from the stderr tail.
  if (!status) return core::Fail(status.error());
  if (ended) return core::Fail(core::Errorf("%s --version: %w", path, *ended));
  if (!status->Success()) {
    return core::Fail(core::Errorf("%s --version: %s: %s", path, platform::ExitText(*status),
                                   FailureLine(out.stderr_tail)));
  }
  // With nothing on standard output, the first line of the trimmed stderr tail is returned. If
  // neither stream printed anything, this is an empty success.
  if (!first.empty()) return first;
  std::string_view err = core::TrimSpace(out.stderr_tail);
  return std::string(core::TrimSpace(err.substr(0, err.find('\n'))));
}

// A null runner or clock is replaced with the real version command (bounded by kProbeBound) or
// steady_clock, so a caller can substitute either one.
VersionCache::VersionCache(Runner run, std::function<Clock::time_point()> now)
    : run_(run ? std::move(run) : Runner([](const std::string& path) {
        return RunVersionCommand(path, std::chrono::milliseconds(kProbeBound));
      })),
      now_(now ? std::move(now) : [] { return Clock::now(); }) {}

// A cached entry younger than kLifetime is returned under the shared lock. For example, an entry
// stored at t=0 is reused at t=59s and re-probed at t=60s. Failures are cached too, so a missing
// binary is not run again within that window.
core::Result<std::string> VersionCache::Probe(const std::string& path) {
  {
    std::shared_lock lock(mu_);
    auto it = items_.find(path);
    if (it != items_.end() && now_() - it->second.at < kLifetime) return it->second.version;
  }
  // The runner runs without holding the lock, so two callers with the same stale path may both run
  // it; the later write wins.
  core::Result<std::string> version = run_(path);
  std::unique_lock lock(mu_);
  // The stored time is taken after the run finishes, so the lifetime counts from the end of the
  // probe.
  items_.insert_or_assign(path, Item{version, now_()});
  return version;
}

}  // namespace velmdoc::cliagent
