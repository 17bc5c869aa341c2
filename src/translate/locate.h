// Where the translate sidecar program is.
#pragma once

#include <string>

#include "core/result.h"

namespace velmdoc::translate {

inline constexpr core::ErrorKind kErrNotFound{"translate server not found (binary or dev mode)"};

struct SidecarProgram {
  std::string program;  // the sidecar, or the interpreter in development mode
  std::string script;   // development mode: the script the interpreter runs; else empty
};

// Development mode first (engines/translate/server.py under `working_dir`, run by its
// .venv/bin/python or python3 from PATH); else the first existing non-folder of:
// $VELMDOC_TRANSLATE_SERVER_PATH, engines/translate/<os>-<arch>/translate-server,
// engines/translate/<os>-<arch>/translate-server/translate-server (both under `working_dir`),
// translate-server on PATH.
core::Result<SidecarProgram> Locate(const std::string& working_dir);

}  // namespace velmdoc::translate
