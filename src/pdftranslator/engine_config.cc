/*
 * Finds how to launch a PDF translation engine and where its cache and log live. EngineSearchPaths
 * gathers the roots to search: the executable's folder always, and the working folder with its
 * checkout only when that checkout is the one that built the executable. The Resolve functions
 * search those roots for an environment override, a development script with its virtual
 * environment, a packaged executable or the built-in engine; ResolveEngineLaunch tries them in
 * that order and returns the first hit or an error naming the kind. Its process-level form builds
 * the paths from this process and logs the choice.
 */
#include "pdftranslator/engine_config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <vector>

#include "core/files.h"
#include "core/gofmt.h"
#include "logging/std_log.h"
#include "pdftranslator/types.h"
#include "platform/host.h"
#include "resources/resources.h"

// The checkout this executable was built from (set by the build); empty when unknown.
#ifndef VELMDOC_SOURCE_DIR
#define VELMDOC_SOURCE_DIR ""
#endif

namespace velmdoc::pdftranslator {

namespace {

// The file that marks the root of a development checkout.
constexpr char kCheckoutMarker[] = "CMakePresets.json";

// Exists (links followed) and is not a directory.
bool IsFileLike(const std::string& path) {
  // stat follows links, so a link to a file counts as a file.
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::string Absolute(const std::string& path) {
  // An absolute path is only cleaned; a relative one is joined onto the current folder, or left
  // relative (cleaned) when getcwd fails, e.g. a folder deeper than PATH_MAX.
  if (!path.empty() && path.front() == '/') return core::CleanPath(path);
  char buf[PATH_MAX];
  if (::getcwd(buf, sizeof buf) == nullptr) return core::CleanPath(path);
  return core::JoinPath(buf, path);
}

std::string WorkingDir() {
  char buf[PATH_MAX];
  // "." stands in when getcwd fails, e.g. the folder was removed or its path is longer than the
  // buffer.
  if (::getcwd(buf, sizeof buf) == nullptr) return ".";
  return buf;
}

// Walks upward until the marker is found; the root's parent is itself, which ends the loop with an
// empty result. E.g. /a/b/c checks /a/b/c, /a/b, /a, then /.
std::string FindModuleRoot(const std::string& start) {
  std::string dir = core::CleanPath(start);
  for (;;) {
    if (core::Exists(core::JoinPath(dir, kCheckoutMarker))) return dir;
    std::string parent = core::DirName(dir);
    if (parent == dir) return {};
    dir = parent;
  }
}

// The same folder, however it is spelled (links, "..").
bool SameDirectory(const std::string& a, const std::string& b) {
  struct stat sa {};
  struct stat sb {};
  // An empty spelling never matches, so an unknown build folder keeps the working folder out of
  // the search.
  if (a.empty() || b.empty()) return false;
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  // Equal device and inode mean the same object, so checking that the first one is a folder is
  // enough.
  return S_ISDIR(sa.st_mode) && sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::optional<std::string> EnvOverrideBinary(std::string_view kind) {
  // Only Next honours the override; an unset, empty or missing path, or one naming a folder, falls
  // through to the other sources.
  if (kind != kEngineKindNext) return std::nullopt;
  const char* env = std::getenv(kEngineBinaryPathEnv);
  if (env == nullptr || *env == '\0' || !IsFileLike(env)) return std::nullopt;
  return std::string(env);
}

std::string ExecutableDir() {
  auto exe = platform::ExecutablePath();
  return exe ? core::DirName(*exe) : std::string();
}

std::string EngineFolderName(std::string_view kind) {
  // Any kind other than Classic uses the Next folder, including the built-in kind and unknown
  // kinds.
  return kind == kEngineKindClassic ? std::string(kEngineKindClassic)
                                    : std::string(kEngineKindNext);
}

// The roots in search order, empty ones left out.
std::vector<std::string> SearchRoots(const EngineSearchPaths& paths, bool four_up) {
  std::vector<std::string> roots;
  for (const std::string& root : {paths.working_dir, paths.module_root, paths.exe_dir}) {
    if (!root.empty()) roots.push_back(root);
  }
  // Only the script search adds this root: four levels above the executable's folder, e.g.
  // /r/a/b/c/d gives /r.
  if (four_up && !paths.exe_dir.empty()) {
    roots.push_back(core::JoinPath(paths.exe_dir, "../../../.."));
  }
  return roots;
}

// The executable the resource installer placed in the engine slot, its path verified.
std::optional<std::string> PackagedSlotBinary() { return resources::Resolve(kEngineResourceSlot); }

// TMPDIR when set and non-empty, else /tmp.
std::string SystemTempDir() {
  const char* tmp = std::getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

}  // namespace

EngineSearchPaths EngineSearchPaths::For(const std::string& working_dir, const std::string& exe_dir,
                                         const std::string& build_source_dir) {
  EngineSearchPaths paths;
  paths.exe_dir = exe_dir;
  std::string root = FindModuleRoot(working_dir);
  // The working folder and its checkout are kept or dropped together; exe_dir is kept either way.
  if (!root.empty() && SameDirectory(root, build_source_dir)) {
    paths.working_dir = working_dir;
    paths.module_root = root;
  }
  return paths;
}

EngineSearchPaths EngineSearchPaths::FromProcess(std::string data_dir) {
  // VELMDOC_SOURCE_DIR is empty when the build did not set it, and then only the executable's
  // folder is searched.
  EngineSearchPaths paths = For(WorkingDir(), ExecutableDir(), VELMDOC_SOURCE_DIR);
  paths.data_dir = std::move(data_dir);
  return paths;
}

std::string HostPlatformFolder() {
  return std::string(platform::HostOS()) + "-" + std::string(platform::HostArch());
}

std::optional<EngineScript> ResolveEngineScript(const EngineSearchPaths& paths,
                                                std::string_view kind) {
  // The relative path engines/<folder>/main.py, tried under each root in search order.
  const std::string rel = "engines/" + EngineFolderName(kind) + "/main.py";
  for (const std::string& root : SearchRoots(paths, /*four_up=*/true)) {
    std::string script = Absolute(core::JoinPath(root, rel));
    if (!IsFileLike(script)) continue;
    // The first script found decides: without its interpreter there is no script engine.
    std::string python = core::JoinPath(core::DirName(script), ".venv/bin/python");
    if (!IsFileLike(python)) return std::nullopt;
    return EngineScript{python, script};
  }
  return std::nullopt;
}

std::optional<std::string> ResolveEngineBinary(const EngineSearchPaths& paths,
                                               std::string_view kind) {
  // Classic and built-in kinds have no packaged executable.
  if (kind != kEngineKindNext) return std::nullopt;
  if (auto env = EnvOverrideBinary(kind)) return env;
  // The slot's resolved path must still exist as a file before it is chosen.
  if (auto packaged = PackagedSlotBinary(); packaged && IsFileLike(*packaged)) return packaged;
  const std::string base = std::string("engines/") + std::string(kEngineKindNext) + "/" +
                           HostPlatformFolder() + "/pdfmathtranslate-next";
  for (const std::string& root : SearchRoots(paths, /*four_up=*/false)) {
    // Two layouts per root, in this order: the executable inside a folder of its own name, then
    // the executable directly in the platform folder, e.g.
    // R/engines/<next>/linux-amd64/pdfmathtranslate-next/pdfmathtranslate-next before
    // R/engines/<next>/linux-amd64/pdfmathtranslate-next.
    for (const std::string& rel : {base + "/pdfmathtranslate-next", base}) {
      std::string candidate = Absolute(core::JoinPath(root, rel));
      if (IsFileLike(candidate)) return candidate;
    }
  }
  return std::nullopt;
}

core::Result<EngineLaunch> ResolveEngineLaunch(const EngineSearchPaths& paths,
                                               std::string_view kind) {
  if (kind == kEngineKindBuiltIn) {
    // Chosen by name: only our own executable, never an override or another engine.
    if (auto built_in = ResolveBuiltInEngine(paths, kind)) {
      return EngineLaunch{*built_in, {}, {}, /*BuiltIn=*/true};
    }
    return core::Fail(core::Errorf("pdftranslator: built-in engine %s not found beside %s",
                                   kBuiltInEngineName, paths.exe_dir));
  }
  // The override wins over everything else for Next; for any other kind it yields nothing.
  if (auto env = EnvOverrideBinary(kind)) return EngineLaunch{*env, {}, {}};
  if (auto script = ResolveEngineScript(paths, kind)) {
    return EngineLaunch{{}, script->PythonPath, script->ScriptPath};
  }
  if (auto binary = ResolveEngineBinary(paths, kind)) return EngineLaunch{*binary, {}, {}};
  // The built-in engine is the last resort, and ResolveBuiltInEngine yields it only for Next and
  // the built-in kind.
  if (auto built_in = ResolveBuiltInEngine(paths, kind)) {
    return EngineLaunch{*built_in, {}, {}, /*BuiltIn=*/true};
  }
  if (kind == kEngineKindClassic) {
    return core::Fail(core::Errorf(
        "pdftranslator: %s not available (packaging pending; local .venv+main.py missing)", kind));
  }
  if (kind == kEngineKindNext) {
    return core::Fail(
        core::Errorf("pdftranslator: packaged Next binary (slot %s) not found; build with "
                     "engines/PDFMathTranslate-Next/build.sh or install resources",
                     kEngineResourceSlot));
  }
  // Reached by any other kind once every search has found nothing.
  return core::Fail(core::Errorf("pdftranslator: unknown engine kind %q", kind));
}

std::optional<std::string> ResolveBuiltInEngine(const EngineSearchPaths& paths,
                                                std::string_view kind) {
  // Without the executable's folder there is nowhere to look beside it.
  if ((kind != kEngineKindNext && kind != kEngineKindBuiltIn) || paths.exe_dir.empty()) {
    return std::nullopt;
  }
  std::string candidate = core::JoinPath(paths.exe_dir, kBuiltInEngineName);
  // The candidate must exist and be executable by this process's real user, as access(2) checks.
  if (!IsFileLike(candidate) || ::access(candidate.c_str(), X_OK) != 0) return std::nullopt;
  return candidate;
}

core::Result<EngineLaunch> ResolveEngineLaunch(std::string_view kind) {
  // Launching never looks into the data directory.
  auto launch = ResolveEngineLaunch(EngineSearchPaths::FromProcess({}), kind);
  if (!launch) return launch;
  // A script launch is told apart by a non-empty ScriptPath; otherwise BinaryPath names what runs.
  if (!launch->ScriptPath.empty()) {
    logging::StdLogf("pdftranslator: %s engine: development script %s", kind, launch->ScriptPath);
  } else {
    logging::StdLogf("pdftranslator: %s engine: %s %s", kind,
                     launch->BuiltIn ? "built-in velmdoc-engine" : "executable",
                     launch->BinaryPath);
  }
  return launch;
}

std::string EngineCacheDir(const EngineSearchPaths& paths, std::string_view kind) {
  // Under the data directory every kind shares one cache; without it the cache sits beside the
  // development script, else under the working folder.
  if (!paths.data_dir.empty()) return core::JoinPath(paths.data_dir, "cache/babeldoc");
  if (auto script = ResolveEngineScript(paths, kind)) {
    return core::JoinPath(core::DirName(script->ScriptPath), ".cache/babeldoc");
  }
  return core::JoinPath(paths.working_dir, "engines/" + std::string(kind) + "/.cache/babeldoc");
}

std::string EngineLogPath(const std::string& data_dir) {
  if (!data_dir.empty()) return core::JoinPath(data_dir, "logs/engine.log");
  return core::JoinPath(SystemTempDir(), "velmdoc/logs/engine.log");
}

}  // namespace velmdoc::pdftranslator
