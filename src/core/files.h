// File helpers: reading, atomic replacement, lstat-based checks and root containment.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::core {

Result<std::string> ReadFile(const std::string& path);

// Writes all of `data` to `fd`, through short writes and interruptions; errors name `path`.
Status WriteAll(int fd, std::string_view data, const std::string& path);
// Copies everything `in` yields into `out`; errors name the path of the side that failed.
Status CopyStream(int in, int out, const std::string& in_path, const std::string& out_path);

// Whether WriteFileAtomic syncs the folder after its rename. Without, a crash before the
// folder's next sync leaves the old file or the new one, either of them whole.
enum class SyncFolder : bool { kNo, kYes };

// Writes a uniquely named temp file in the target's folder, fsyncs and closes it, renames it
// over `path` (then fsyncs the folder, unless told not to) and removes the temp file on any
// failure.
Status WriteFileAtomic(const std::string& path, std::string_view data, mode_t mode = 0644,
                       SyncFolder sync_folder = SyncFolder::kYes);

// Creates `path` and missing parents with `mode` (existing folders keep theirs).
Status MakeDirs(const std::string& path, mode_t mode = 0755);

// lstat checks: a regular file (not a link), a directory that is not a link.
bool IsRegularFile(const std::string& path);
bool IsDirectoryNotLink(const std::string& path);
bool Exists(const std::string& path);  // lstat succeeds

// Lexical path helpers (no file system access).
std::string JoinPath(std::string_view a, std::string_view b);
std::string CleanPath(std::string_view path);  // like Go's filepath.Clean
std::string BaseName(std::string_view path);
std::string DirName(std::string_view path);
// A relative path with forward slashes that stays below its start, cleaned. Refused: empty, a
// backslash or colon, a leading "/" ("%q is not a portable relative path"); ".", ".." or a
// climb above the start ("%q escapes its root").
Result<std::string> PortableRelativePath(std::string_view path);
// True when `path`, after cleaning, is `root` or lies below it.
bool IsLexicallyWithin(std::string_view root, std::string_view path);

// True when `path` lies under `root` lexically and no component from root down to `path`
// (those that exist) is a symbolic link or a special file.
bool StaysUnderRoot(const std::string& root, const std::string& path);

}  // namespace velmdoc::core
