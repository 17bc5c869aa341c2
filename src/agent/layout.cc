/*
 * Computes the agent's folder paths under the application data directory and, when securing,
 * creates each level with mode 0700 while inspecting it through lstat, so a link or a file in its
 * place is refused. NewLayout only joins paths. SecurePrivateLayout first resolves the data
 * directory with realpath. It then walks ai, agent and the three leaf folders through
 * SecurePrivateDirectory, and finally checks lexically that each leaf lies under the resolved
 * root.
 */
#include "agent/layout.h"

#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::agent {
namespace {

using core::Errorf;
using core::Fail;

// Wraps lstat so that a failure carries the operation name, the path and errno.
core::Result<struct stat> Lstat(const std::string& path, std::string_view op) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    return Fail(core::Error::FromErrno(op, path, errno));
  }
  return st;
}

// An lstat result describes a link itself rather than its target, so a link to a directory fails
// this test.
bool IsPlainDirectory(const struct stat& st) { return S_ISDIR(st.st_mode) && !S_ISLNK(st.st_mode); }

}  // namespace

// For an input of "/d" the profile folder is "/d/ai/agent/profile" and the discovery file is
// "/d/ai/agent/agent-connection.json".
Layout NewLayout(std::string_view app_data_dir) {
  Layout l;
  l.AppDataDir = core::CleanPath(app_data_dir);
  std::string agent = core::JoinPath(core::JoinPath(l.AppDataDir, "ai"), "agent");
  l.ProfileDir = core::JoinPath(agent, "profile");
  l.TempDir = core::JoinPath(agent, "tmp");
  l.WorkspacesDir = core::JoinPath(agent, "workspaces");
  l.DiscoveryPath = core::JoinPath(agent, "agent-connection.json");
  return l;
}

core::Result<std::string> SecurePrivateDirectory(const std::string& parent,
                                                 const std::string& name) {
  std::string path = core::JoinPath(parent, name);
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) {
      auto cause = core::Error::FromErrno("lstat", path, errno);
      return Fail(Errorf("claude runtime: inspect private directory %q: %w", path, cause));
    }
    // A missing entry is created here. An existing one is kept as found, with its mode untouched,
    // and is only checked below.
    if (::mkdir(path.c_str(), 0700) != 0) {
      auto cause = core::Error::FromErrno("mkdir", path, errno);
      return Fail(Errorf("claude runtime: create private directory %q: %w", path, cause));
    }
    // The new folder is inspected again so that the check below sees what is on disk rather than
    // assuming what mkdir made.
    auto again = Lstat(path, "lstat");
    if (!again) {
      return Fail(Errorf("claude runtime: inspect private directory %q: %w", path, again.error()));
    }
    st = *again;
  }
  if (!IsPlainDirectory(st)) {
    return Fail(
        Errorf("claude runtime: private directory %q is not a non-symlink directory", path));
  }
  return path;
}

bool PathWithinRoot(std::string_view root, std::string_view path) {
  std::string r = core::CleanPath(root);
  std::string p = core::CleanPath(path);
  if (r.empty() || p.empty() || r.front() != '/' || p.front() != '/') return false;
  if (p == r) return true;
  // Root "/" serves as its own prefix, so "//" is never required. For root "/a", the path "/ab"
  // fails because the prefix is "/a/".
  std::string prefix = r == "/" ? r : r + "/";
  return p.compare(0, prefix.size(), prefix) == 0;
}

core::Result<Layout> SecurePrivateLayout(const Layout& layout) {
  if (auto made = core::MakeDirs(layout.AppDataDir, 0700); !made) {
    return Fail(Errorf("claude runtime: create app data directory: %w", made.error()));
  }
  // realpath resolves links in the data directory's own path, so later checks compare against the
  // real location, and out.AppDataDir may differ from the input.
  char resolved[PATH_MAX];
  if (::realpath(layout.AppDataDir.c_str(), resolved) == nullptr) {
    auto cause = core::Error::FromErrno("realpath", layout.AppDataDir, errno);
    return Fail(Errorf("claude runtime: resolve app data directory: %w", cause));
  }
  std::string root = resolved;
  auto st = Lstat(root, "lstat");
  if (!st) return Fail(Errorf("claude runtime: inspect app data directory: %w", st.error()));
  if (!IsPlainDirectory(*st)) {
    return Fail(core::Error("claude runtime: app data directory is not a non-symlink directory"));
  }
  std::string ai = TRY(SecurePrivateDirectory(root, "ai"));
  std::string agent = TRY(SecurePrivateDirectory(ai, "agent"));
  Layout out;
  out.AppDataDir = root;
  out.ProfileDir = TRY(SecurePrivateDirectory(agent, "profile"));
  out.TempDir = TRY(SecurePrivateDirectory(agent, "tmp"));
  out.WorkspacesDir = TRY(SecurePrivateDirectory(agent, "workspaces"));
  // The discovery file is only a path; nothing is created or inspected for it.
  out.DiscoveryPath = core::JoinPath(agent, "agent-connection.json");
  for (const auto* leaf : {&out.ProfileDir, &out.TempDir, &out.WorkspacesDir}) {
    if (!PathWithinRoot(root, *leaf)) {
      return Fail(core::Error("claude runtime: private directory escapes app data directory"));
    }
  }
  return out;
}

}  // namespace velmdoc::agent
