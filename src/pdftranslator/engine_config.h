// How an engine is launched: development script, packaged executable or override, and the
// engine's cache and log paths.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::pdftranslator {

inline constexpr char kEngineBinaryPathEnv[] = "VELMDOC_PDFMATHTRANSLATE_NEXT_PATH";
inline constexpr char kEngineResourceSlot[] = "r-6g";
// Our own engine, built and installed beside the application.
inline constexpr char kBuiltInEngineName[] = "velmdoc-engine";

// The folders an engine is looked for in.
struct EngineSearchPaths {
  std::string working_dir;
  std::string module_root;  // the development checkout root, or empty
  std::string exe_dir;      // the running executable's folder, or empty
  std::string data_dir;     // the application data directory, or empty when unknown

  // The working folder and its checkout count only when that checkout is `build_source_dir`,
  // the one that built the running executable: a folder someone else prepared must not
  // decide which program runs.
  static EngineSearchPaths For(const std::string& working_dir, const std::string& exe_dir,
                               const std::string& build_source_dir);
  // This process's folders, with the data directory the caller owns.
  static EngineSearchPaths FromProcess(std::string data_dir);
};

// A binary path, or a Python interpreter with its script.
struct EngineLaunch {
  std::string BinaryPath;
  std::string PythonPath;
  std::string ScriptPath;
  bool BuiltIn = false;  // BinaryPath is the built-in engine
};

struct EngineScript {
  std::string PythonPath;
  std::string ScriptPath;
};

// The override in kEngineBinaryPathEnv first, then a development script, then a packaged
// executable, then (for Next) the built-in engine beside the running executable, else an error
// naming the kind. The built-in kind resolves only to the built-in engine. The process-level form
// logs which engine was chosen.
core::Result<EngineLaunch> ResolveEngineLaunch(const EngineSearchPaths& paths,
                                               std::string_view kind);
core::Result<EngineLaunch> ResolveEngineLaunch(std::string_view kind);

// The first existing engines/<folder>/main.py with its virtual environment's interpreter;
// a script without an interpreter ends the search.
std::optional<EngineScript> ResolveEngineScript(const EngineSearchPaths& paths,
                                                std::string_view kind);

// Only PDFMathTranslate-Next has an executable.
std::optional<std::string> ResolveEngineBinary(const EngineSearchPaths& paths,
                                               std::string_view kind);

// The executable velmdoc-engine beside the running executable; for PDFMathTranslate-Next and
// the built-in kind.
std::optional<std::string> ResolveBuiltInEngine(const EngineSearchPaths& paths,
                                                std::string_view kind);

// "<os>-<arch>" of the host, e.g. "linux-amd64".
std::string HostPlatformFolder();

// The engine cache (BabelDOC's) for `kind`; both kinds share it under the data directory.
std::string EngineCacheDir(const EngineSearchPaths& paths, std::string_view kind);
// logs/engine.log in `data_dir`, else (empty) under the system temporary directory.
std::string EngineLogPath(const std::string& data_dir);

}  // namespace velmdoc::pdftranslator
