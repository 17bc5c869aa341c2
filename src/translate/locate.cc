#include "translate/locate.h"

#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <vector>

#include "core/files.h"
#include "platform/host.h"
#include "platform/shell.h"

namespace velmdoc::translate {
namespace {

constexpr char kProgramName[] = "translate-server";

// Exists and is not a folder (a link to a program counts).
bool IsProgramFile(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

std::optional<SidecarProgram> DevelopmentMode(const std::string& working_dir) {
  const std::string dir = core::JoinPath(working_dir, "engines/translate");
  const std::string script = core::JoinPath(dir, "server.py");
  if (!core::IsRegularFile(script)) return std::nullopt;
  std::string python = core::JoinPath(dir, ".venv/bin/python");
  if (!IsProgramFile(python)) python = platform::FindInPath("python3");
  if (python.empty()) return std::nullopt;
  return SidecarProgram{python, script};
}

}  // namespace

core::Result<SidecarProgram> Locate(const std::string& working_dir) {
  if (auto dev = DevelopmentMode(working_dir)) return *dev;
  std::vector<std::string> candidates;
  if (const char* env = std::getenv("VELMDOC_TRANSLATE_SERVER_PATH"); env != nullptr) {
    candidates.push_back(env);
  }
  // The installed resource (slot "r-4e") comes first after the variable once the resource
  // installer exists; until then that candidate is not looked at.
  const std::string tag = std::string(platform::HostOS()) + "-" + std::string(platform::HostArch());
  const std::string platform_dir = core::JoinPath(working_dir, "engines/translate/" + tag);
  candidates.push_back(core::JoinPath(platform_dir, kProgramName));
  candidates.push_back(core::JoinPath(core::JoinPath(platform_dir, kProgramName), kProgramName));
  candidates.push_back(platform::FindInPath(kProgramName));
  for (const auto& c : candidates) {
    if (IsProgramFile(c)) return SidecarProgram{c, ""};
  }
  return core::Fail(kErrNotFound);
}

}  // namespace velmdoc::translate
