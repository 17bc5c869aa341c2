/*
 * Checks the names and paths of installed resources and builds their generation identities.
 * SafePathSegment and NormalizedSHA256 screen raw manifest fields. DeterministicGenerationID
 * hashes the screened version, digest and entry path into a folder name. SecureResourcePath walks
 * from the root through payloads/<id> or generations/<id>/<generation>, then through each segment
 * of the entry path. RequireDirectory checks the root and that fixed chain, and CheckComponent
 * checks the entry path's own segments; both use lstat, so a link anywhere fails the walk.
 */
#include "resources/paths.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/strings.h"

namespace velmdoc::resources {
namespace {

// One component below the root: a link fails, and so does the wrong file type.
core::Status CheckComponent(const std::string& path, bool last) {
  // lstat examines the link itself rather than its target, so a link is reported instead of being
  // followed.
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0)
    return core::Fail(core::Error::FromErrno("lstat", path, errno));
  if (S_ISLNK(st.st_mode)) return core::Fail(core::Error("resource path contains symlink"));
  // Segments before the last must be directories and the last must be a regular file, so for "a/b"
  // a folder named b fails.
  if (!last && !S_ISDIR(st.st_mode)) {
    return core::Fail(core::Error("resource path ancestor is not a directory"));
  }
  if (last && !S_ISREG(st.st_mode)) {
    return core::Fail(core::Error("resource entry is not a regular file"));
  }
  return core::Ok();
}

}  // namespace

bool SafePathSegment(std::string_view s) {
  // Rejects empty and dot segments and any separator character; "ocr" passes, while "a/b", "..\\x"
  // and "C:" fail.
  return !s.empty() && s != "." && s != ".." && s.find_first_of("/\\:") == std::string_view::npos;
}

core::Result<std::string> SafeRelativePath(std::string_view path) {
  return core::PortableRelativePath(path);
}

std::string NormalizedSHA256(std::string_view text) {
  std::string s = core::AsciiLower(core::TrimSpace(text));
  // After trimming and lower-casing, only exactly 64 hex digits pass; any other length or
  // character gives "", which callers treat as invalid.
  if (s.size() != 64 || s.find_first_not_of("0123456789abcdef") != std::string::npos) return "";
  return s;
}

std::string DeterministicGenerationID(const Resource& r) {
  std::string sha = NormalizedSHA256(r.SHA256);
  // An unusable field yields "" rather than an error, so callers must test for empty.
  if (!SafePathSegment(r.ID) || core::TrimSpace(r.Version).empty() || sha.empty() ||
      !SafeRelativePath(r.EntryRelPath)) {
    return "";
  }
  // Zero bytes mark the field boundaries in the hashed input.
  std::string input = r.Version;
  input += '\0';
  input += sha;
  input += '\0';
  input += r.EntryRelPath;
  // Identical version, digest and entry path always give the same ID, so reinstalling the same
  // content maps to the same generation folder.
  return "g-" + core::Sha256Hex(input);
}

core::Status RequireDirectory(const std::string& path, std::string_view name) {
  struct stat st {};
  // A link to a directory fails here too, because lstat does not follow it.
  if (::lstat(path.c_str(), &st) != 0) {
    core::Error cause = core::Error::FromErrno("lstat", path, errno);
    return core::Fail(core::Errorf("inspect %s: %w", name, cause));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::Fail(core::Errorf("%s is not a non-symlink directory", name));
  }
  return core::Ok();
}

core::Result<std::string> SecureResourcePath(const std::string& root, const Resource& r) {
  if (!SafePathSegment(r.ID)) return core::Fail(core::Error("unsafe resource id"));
  std::string rel = TRY(SafeRelativePath(r.EntryRelPath));
  std::error_code ec;
  // The root is made absolute and cleaned before the checks, so the returned entry path is
  // absolute.
  std::string dir = core::CleanPath(std::filesystem::absolute(root, ec).string());
  TRY(RequireDirectory(dir, "resource root"));
  // Without a generation the resource sits under payloads/<id>; with one it sits under
  // generations/<id>/<generation>.
  std::vector<std::string> chain{kPayloadsDir, r.ID};
  if (!r.Generation.empty()) {
    if (!SafePathSegment(r.Generation)) {
      return core::Fail(core::Error("unsafe resource generation"));
    }
    chain = {kGenerationsDir, r.ID, r.Generation};
  }
  // Each fixed folder is checked as soon as it is appended, so a link at any depth fails before
  // the entry path is walked.
  for (const std::string& part : chain) {
    dir = core::JoinPath(dir, part);
    TRY(RequireDirectory(dir, "resource path component"));
  }
  // Walks rel one segment at a time; for "bin/tool", <dir>/bin is checked as a directory, then
  // <dir>/bin/tool as a regular file, and that path is returned.
  for (std::size_t start = 0;;) {
    std::size_t slash = rel.find('/', start);
    bool last = slash == std::string::npos;
    dir = core::JoinPath(
        dir, std::string_view(rel).substr(start, last ? rel.size() - start : slash - start));
    TRY(CheckComponent(dir, last));
    if (last) return dir;
    start = slash + 1;
  }
}

}  // namespace velmdoc::resources
