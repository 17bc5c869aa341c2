// Files that carry a job's engine settings to the engine: engine.json and glossary.txt.
#pragma once

#include <string>

#include "core/files.h"
#include "core/result.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

inline constexpr char kEngineFileName[] = "engine.json";
inline constexpr char kGlossaryFileName[] = "glossary.txt";
inline constexpr char kProgressFileName[] = "progress.json";

// engine.json text for the normalized options (two-space indent, no trailing newline).
std::string EncodeEngineJSON(const EngineOptions& options);

// Writes engine.json and, when the normalized glossary is not empty, glossary.txt (text plus
// one newline); an empty glossary removes any existing glossary.txt. Files are 0600.
core::Status WriteEngineArtifacts(const std::string& job_dir, const EngineOptions& options,
                                  core::SyncFolder sync_folder = core::SyncFolder::kYes);

// The job's options, normalized; all-zero options (and no glossary) when engine.json cannot
// be read or decoded.
EngineOptions ReadEngineOptions(const std::string& job_dir);

// glossary.txt trimmed of surrounding white space, or empty.
std::string ReadGlossary(const std::string& job_dir);

}  // namespace velmdoc::pdftranslator
