// Ensure and EnsureWithOptions: the install transaction.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/strings.h"
#include "core/zip.h"
#include "resources/json.h"
#include "resources/lock.h"
#include "resources/paths.h"
#include "resources/resources.h"
#include "resources/transfer.h"

namespace velmdoc::resources {
namespace {

// A generation moved into place but not yet committed.
struct Activation {
  // Slot and ID are kept so FailurePath can send an "error" progress report for this resource
  // without the Resource record.
  std::string slot;
  std::string id;
  // The generation folder is deleted on rollback; the scratch folder holds the archive and the
  // extraction leftovers and is deleted after the index commits or on rollback.
  std::string generation;   // full path of the generation folder
  std::string transaction;  // full path of the scratch folder
};

// Called twice: once before the lock is taken, because the lock file lives in the root, and again
// at the start of Run. Each folder may already exist; RequireDirectory then judges what is there.
core::Status PrepareRoot(const std::string& root) {
  if (auto made = core::MakeDirs(root, 0755); !made) {
    return core::Fail(core::Errorf("create resource root: %w", made.error()));
  }
  TRY(RequireDirectory(root, "resource root"));
  const std::pair<const char*, const char*> dirs[] = {{kPayloadsDir, "payload"},
                                                      {kGenerationsDir, "generation"}};
  for (const auto& [dir, what] : dirs) {
    std::string path = core::JoinPath(root, dir);
    // EEXIST is accepted because earlier runs leave these folders behind; the RequireDirectory
    // check after it decides whether the existing entry is acceptable.
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      core::Error cause = core::Error::FromErrno("mkdir", path, errno);
      return core::Fail(core::Errorf(std::string("create ") + what + " directory: %w", cause));
    }
    TRY(RequireDirectory(path, std::string(what) + " directory"));
  }
  return core::Ok();
}

// A marker file's text when it is a regular file (not a link) that stayed the same file
// between examining and opening it.
std::optional<std::string> ReadMarker(const std::string& path) {
  struct stat before {};
  // lstat rather than stat, so a symlink at the marker path reads as no marker, which the caller
  // treats as stale metadata.
  if (::lstat(path.c_str(), &before) != 0 || !S_ISREG(before.st_mode)) return std::nullopt;
  // O_NOFOLLOW refuses a link swapped in after the lstat, and the dev/inode comparison catches a
  // different regular file swapped in.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat after {};
  bool same =
      ::fstat(fd, &after) == 0 && after.st_dev == before.st_dev && after.st_ino == before.st_ino;
  std::string text;
  char buf[256];
  // Reads 256 bytes at a time until end of file, a read error or the text reaching 4096 bytes; a
  // read error returns whatever was gathered so far instead of failing.
  for (ssize_t n; same && (n = ::read(fd, buf, sizeof buf)) > 0 && text.size() < 4096;) {
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!same) return std::nullopt;
  return text;
}

core::Status WriteMarker(const std::string& path, const std::string& text) {
  // O_TRUNC rewrites an existing marker, and O_NOFOLLOW makes the open fail when the path is a
  // symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", path, errno));
  auto written = core::WriteAll(fd, text, path);
  // A close failure is reported only when the write succeeded, so the write's own error is the one
  // returned.
  if (::close(fd) != 0 && written)
    written = core::Fail(core::Error::FromErrno("close", path, errno));
  return written;
}

// Files under a "bin" folder and files named "x" become executable.
core::Status WidenExecutables(const std::string& top) {
  std::error_code ec;
  // A walk error ends the loop and is returned after it; files already widened keep their new
  // modes.
  for (auto it = std::filesystem::recursive_directory_iterator(top, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // Links are skipped because chmod follows them and would change a file the link points to.
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    // The leading "/" lets a bin folder at the top match too: top/bin/tool gives "/bin",
    // top/a/bin/tool gives "/a/bin", and a file directly in top gives "/.".
    std::string rel = "/" + std::filesystem::relative(it->path().parent_path(), top, ec).string();
    bool in_bin = rel.find("/bin") != std::string::npos;
    if (!in_bin && it->path().filename() != "x") continue;
    struct stat st {};
    std::string path = it->path().string();
    // The 07777 mask keeps the permission and special bits and OR-ing 0755 adds owner write and
    // read/execute for everyone, so 0644 and 0600 both become 0755 and 04700 becomes 04755.
    if (::lstat(path.c_str(), &st) != 0 ||
        ::chmod(path.c_str(), (st.st_mode & 07777) | 0755) != 0) {
      return core::Fail(core::Error::FromErrno("chmod", path, errno));
    }
  }
  if (ec) return core::Fail(core::Errorf("walk %s: %s", top, ec.message()));
  return core::Ok();
}

// Errors are dropped: this is only used after Unpack has failed, where Unpack's error is the one
// returned.
void RemoveTree(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
}

// Installs one manifest under the root lock: each resource is stepped in manifest order, then the
// index write commits the run. Until that write, any failure rolls back every generation moved in;
// after it, only the scratch folders are removed. The referenced context, validator, limits,
// callback and manifest must outlive Run.
class Transaction {
 public:
  Transaction(const core::Context& ctx, std::string root, const Validator& validator,
              const Limits& limits, const ProgressFunc& progress, const Manifest& manifest)
      : ctx_(ctx),
        root_(std::move(root)),
        validator_(validator),
        limits_(limits),
        progress_(progress),
        manifest_(manifest) {}

  core::Result<EnsureResult> Run();

 private:
  // A no-op when no progress callback was given.
  void Report(const Resource& r, const char* phase, std::int64_t written = 0,
              std::int64_t total = 0, const std::string& error = "") const {
    if (progress_) progress_(Progress{r.Slot, r.ID, phase, written, total, error});
  }
  void RemoveAbandoned();
  core::Status Step(Resource& r, std::vector<Resource>& list);
  core::Result<bool> InspectGeneration(const Resource& r) const;
  core::Result<Activation> Install(const Resource& r) const;
  core::Result<Activation> Unpack(const Resource& r, const std::string& scratch) const;
  core::Status WriteIndex(const std::vector<Resource>& list) const;
  core::Error FailurePath(core::Error failure);

  const core::Context& ctx_;
  const std::string root_;
  const Validator& validator_;
  const Limits& limits_;
  const ProgressFunc& progress_;
  const Manifest& manifest_;
  // Installed and Skipped collect slots in manifest order; CleanupWarnings collects failures that
  // do not end the run.
  EnsureResult result_;
  // In install order, so FailurePath can undo them newest first.
  std::vector<Activation> activations_;
};

// Scratch folders and index temp files of runs that died (under the lock no other run is
// alive to own them): each can hold a whole archive.
void Transaction::RemoveAbandoned() {
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root_, ec)) {
    const std::string name = entry.path().filename().string();
    // The same prefix as Install's mkdtemp template, so only this code's scratch folders match.
    bool scratch = name.starts_with(".resource-transaction-");
    bool temp_index =
        name.starts_with(std::string(".") + kIndexFileName + ".") && name.ends_with(".tmp");
    if (!scratch && !temp_index) continue;
    std::error_code removed;
    std::filesystem::remove_all(entry.path(), removed);
    // A folder that cannot be removed becomes a warning; the run goes on.
    if (removed) {
      result_.CleanupWarnings.push_back(
          core::Sprintf("remove abandoned %q: %v", entry.path().string(), removed.message()));
    }
  }
}

// Order matters: prepare the root, clear leftovers, step every resource, commit the index, then
// clean up and report. The first failing resource gets an "error" report and the whole run is
// rolled back.
core::Result<EnsureResult> Transaction::Run() {
  TRY(PrepareRoot(root_));
  RemoveAbandoned();
  std::vector<Resource> list;
  // Taken by value because Step fills in Generation; the manifest stays unchanged.
  for (Resource r : manifest_.Resources) {
    if (auto done = Step(r, list); !done) {
      Report(r, "error", 0, 0, done.error().text());
      return core::Fail(FailurePath(done.error()));
    }
  }
  // A failed index write rolls back every activation too, so no generation from this run is left
  // without an index entry.
  if (auto written = WriteIndex(list); !written) {
    return core::Fail(FailurePath(core::Errorf("write resource index: %w", written.error())));
  }
  // Scratch folders are removed only after the commit, and failures here are only warnings because
  // the install has already taken effect.
  for (const Activation& a : activations_) {
    std::error_code ec;
    std::filesystem::remove_all(a.transaction, ec);
    if (ec) {
      result_.CleanupWarnings.push_back(core::Sprintf(
          "remove committed resource transaction %q: %v", a.transaction, ec.message()));
    }
  }
  // "ready" for newly installed slots is sent only after the commit; skipped slots were reported
  // ready by Step.
  for (const Resource& r : list) {
    if (std::find(result_.Installed.begin(), result_.Installed.end(), r.Slot) !=
        result_.Installed.end()) {
      Report(r, "ready");
    }
  }
  return result_;
}

// Checks the slot, ID and entry path, derives the generation, then either skips a generation that
// is present and fresh or installs it. The resource is added to the index list before installing;
// if installing fails, the run fails and the list is never written.
core::Status Transaction::Step(Resource& r, std::vector<Resource>& list) {
  Report(r, "checking");
  if (r.Slot.empty()) return core::Fail(core::Error("resource slot is empty"));
  if (!SafePathSegment(r.ID)) return core::Fail(core::Errorf("resource %s id is unsafe", r.Slot));
  if (auto rel = SafeRelativePath(r.EntryRelPath); !rel) {
    return core::Fail(core::Errorf("resource %s entry path is unsafe: %w", r.Slot, rel.error()));
  }
  // Any generation given in the manifest is replaced by the derived one; an empty result fails the
  // run.
  r.Generation = DeterministicGenerationID(r);
  if (r.Generation.empty()) {
    return core::Fail(core::Errorf("resource %s generation identity is invalid", r.Slot));
  }
  // A corrupt, stale or invalid existing generation fails the whole run; it is not reinstalled.
  bool ready = TRY(InspectGeneration(r));
  list.push_back(r);
  if (ready) {
    result_.Skipped.push_back(r.Slot);
    Report(r, "ready");
    return core::Ok();
  }
  activations_.push_back(TRY(Install(r)));
  result_.Installed.push_back(r.Slot);
  return core::Ok();
}

// The generation lives at root/generations/ID/Generation. Returns false only when that path is
// absent. An existing one returns true only if it is a real directory, its entry resolves, both
// markers match the manifest and the validator (when set) accepts it; anything else is an error.
core::Result<bool> Transaction::InspectGeneration(const Resource& r) const {
  std::string dir =
      core::JoinPath(core::JoinPath(core::JoinPath(root_, kGenerationsDir), r.ID), r.Generation);
  struct stat st {};
  // lstat, so a symlink at the generation path is not taken for a directory.
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return false;
    return core::Fail(core::Error::FromErrno("lstat", dir, errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return core::Fail(core::Errorf("resource generation %q is not a non-symlink directory", dir));
  }
  auto entry = SecureResourcePath(root_, r);
  if (!entry)
    return core::Fail(core::Errorf("resource generation %q is corrupt: %w", dir, entry.error()));
  auto version = ReadMarker(core::JoinPath(dir, kVersionMarker));
  auto sha = ReadMarker(core::JoinPath(dir, kSHA256Marker));
  // Both sides are trimmed and the digests lowercased, so a marker of "ABC\n" matches a manifest
  // SHA256 of "abc". A missing marker counts as stale.
  bool fresh =
      version && sha && core::TrimSpace(*version) == core::TrimSpace(r.Version) &&
      core::AsciiLower(core::TrimSpace(*sha)) == core::AsciiLower(core::TrimSpace(r.SHA256));
  if (!fresh) return core::Fail(core::Errorf("resource generation %q has stale metadata", dir));
  if (validator_) {
    if (auto valid = validator_(ctx_, *entry, r); !valid) {
      return core::Fail(core::Errorf("validate resource %s: %w", r.Slot, valid.error()));
    }
  }
  return true;
}

// An empty URL fails before any scratch folder exists. On failure the scratch folder is removed;
// on success it is kept in the Activation until commit or rollback.
core::Result<Activation> Transaction::Install(const Resource& r) const {
  if (r.DownloadURL.empty())
    return core::Fail(core::Errorf("resource %s download URL is empty", r.Slot));
  std::string scratch = core::JoinPath(root_, ".resource-transaction-XXXXXX");
  // mkdtemp rewrites the six X characters in place, hence the mutable string buffer.
  if (::mkdtemp(scratch.data()) == nullptr)
    return core::Fail(core::Error::FromErrno("mkdtemp", scratch, errno));
  auto activation = Unpack(r, scratch);
  if (!activation) RemoveTree(scratch);
  return activation;
}

// The path is: download to scratch/resource.zip, check the digest, unzip into scratch/extract
// within the limits, require a top folder named ID holding the entry file, write the markers,
// widen executables, validate, and finally rename the top folder to generations/ID/Generation.
core::Result<Activation> Transaction::Unpack(const Resource& r, const std::string& scratch) const {
  TRY(RequireDirectory(scratch, "resource transaction directory"));
  const std::string archive = core::JoinPath(scratch, "resource.zip");
  std::string digest =
      TRY(DownloadArchive(ctx_, r, archive, limits_.MaxDownloadBytes,
                          [&](std::int64_t n) { Report(r, "downloading", n, r.Size); }));
  std::string want = core::AsciiLower(core::TrimSpace(r.SHA256));
  if (want.empty()) return core::Fail(core::Error("resource SHA256 is empty"));
  if (digest != want) {
    return core::Fail(core::Errorf("resource SHA256 mismatch: got %s want %s", digest, want));
  }
  Report(r, "installing");
  const std::string extract = core::JoinPath(scratch, "extract");
  TRY(core::MakeDirs(extract, 0755));
  core::UnzipOptions options;
  // EnsureWithOptions has already rejected limits that are not positive, so these casts to
  // unsigned cannot wrap.
  options.max_entries = static_cast<std::uint64_t>(limits_.MaxEntries);
  options.max_total_bytes = static_cast<std::uint64_t>(limits_.MaxUnpackedBytes);
  options.text_prefix = "resource ";
  options.stop = &ctx_;
  TRY(core::UnpackZip(archive, extract, options));
  // Only this folder is activated; anything else in the archive stays in the scratch folder and is
  // removed with it.
  const std::string top = core::JoinPath(extract, r.ID);
  if (!core::IsDirectoryNotLink(top)) {
    return core::Fail(core::Errorf("resource archive missing opaque root directory %q", r.ID));
  }
  std::string rel = TRY(SafeRelativePath(r.EntryRelPath));
  std::string entry = core::JoinPath(top, rel);
  struct stat st {};
  if (::lstat(entry.c_str(), &st) != 0) {
    core::Error cause = core::Error::FromErrno("lstat", entry, errno);
    return core::Fail(
        core::Errorf("resource %s missing entry %q: %w", r.Slot, r.EntryRelPath, cause));
  }
  // Because of lstat, a link at the entry path fails S_ISREG even if it points to a regular file.
  if (!S_ISREG(st.st_mode) || !core::StaysUnderRoot(top, entry)) {
    return core::Fail(
        core::Errorf("resource %s entry %q is not a regular file", r.Slot, r.EntryRelPath));
  }
  // The markers are written inside the top folder so they move with it; later runs read them back
  // in InspectGeneration.
  TRY(WriteMarker(core::JoinPath(top, kVersionMarker), r.Version + "\n"));
  TRY(WriteMarker(core::JoinPath(top, kSHA256Marker), want + "\n"));
  TRY(WidenExecutables(top));
  // The validator runs on the entry at its scratch path, so a rejection leaves nothing under
  // generations.
  if (validator_) {
    if (auto valid = validator_(ctx_, entry, r); !valid) {
      return core::Fail(core::Errorf("validate resource %s: %w", r.Slot, valid.error()));
    }
  }
  const std::string parent = core::JoinPath(core::JoinPath(root_, kGenerationsDir), r.ID);
  if (::mkdir(parent.c_str(), 0755) != 0 && errno != EEXIST) {
    return core::Fail(core::Error::FromErrno("mkdir", parent, errno));
  }
  TRY(RequireDirectory(parent, "resource generation parent"));
  const std::string target = core::JoinPath(parent, r.Generation);
  // InspectGeneration returned false only because this path was absent, so finding it now is an
  // error rather than an overwrite.
  if (::lstat(target.c_str(), &st) == 0) {
    return core::Fail(core::Errorf("resource generation already exists: %q", target));
  }
  // errno still holds the failed lstat's code; anything but ENOENT leaves the target's state
  // unknown.
  if (errno != ENOENT) {
    core::Error cause = core::Error::FromErrno("lstat", target, errno);
    return core::Fail(core::Errorf("inspect resource target: %w", cause));
  }
  if (auto moved = RenameResource(ctx_, top, target); !moved) {
    return core::Fail(core::Errorf("activate resource %s: %w", r.Slot, moved.error()));
  }
  // From here the generation is in place and the Activation is what lets rollback remove it.
  return Activation{r.Slot, r.ID, target, scratch};
}

// Entries from this manifest come first, in manifest order, then every old entry whose slot this
// manifest does not list, so installing one profile keeps the slots of others: old {a, b} plus new
// {b, c} is written as {b, c, a}. An old index that cannot be read or decoded is replaced
// outright.
core::Status Transaction::WriteIndex(const std::vector<Resource>& list) const {
  const std::string path = core::JoinPath(root_, kIndexFileName);
  Index index;
  // A manifest schemaVersion of 0 (absent) is written as 3.
  index.SchemaVersion = manifest_.SchemaVersion != 0 ? manifest_.SchemaVersion : 3;
  index.Profile = manifest_.Profile;
  index.Resources = list;
  if (auto body = core::ReadFile(path)) {
    if (auto old = DecodeIndex(*body)) {
      for (const Resource& r : old->Resources) {
        bool replaced = std::any_of(list.begin(), list.end(),
                                    [&](const Resource& n) { return n.Slot == r.Slot; });
        if (!replaced) index.Resources.push_back(r);
      }
    }
  }
  // This atomic write is the run's commit point.
  return core::WriteFileAtomic(path, EncodeIndex(index), 0644);
}

// Sends an "error" report carrying the failure text for each activated resource, removes each
// generation and its scratch folder newest first, and clears the list so a second call removes
// nothing. Removal errors are joined onto the original failure rather than replacing it.
core::Error Transaction::FailurePath(core::Error failure) {
  std::vector<core::Error> removal_errors;
  for (const Activation& a : activations_) {
    if (progress_) progress_(Progress{a.slot, a.id, "error", 0, 0, failure.text()});
  }
  for (auto it = activations_.rbegin(); it != activations_.rend(); ++it) {
    std::error_code ec;
    std::filesystem::remove_all(it->generation, ec);
    if (ec) {
      removal_errors.push_back(core::Errorf("remove uncommitted generation %q: %w", it->generation,
                                            core::Error(ec.message())));
    }
    std::filesystem::remove_all(it->transaction, ec);
    if (ec) {
      removal_errors.push_back(core::Errorf("remove resource transaction %q: %w", it->transaction,
                                            core::Error(ec.message())));
    }
  }
  activations_.clear();
  if (removal_errors.empty()) return failure;
  core::Error rollback =
      core::Errorf("rollback resource activation: %w", core::Error::Join(removal_errors));
  return core::Error::Join({failure, rollback});
}

}  // namespace

core::Result<EnsureResult> Ensure(const core::Context& ctx, const std::string& root,
                                  const ProgressFunc& progress, const Manifest& manifest) {
  // No validator and default-constructed Limits.
  return EnsureWithOptions(ctx, root, nullptr, Limits{}, progress, manifest);
}

// Rejects an empty root and non-positive limits, resolves the root to one absolute, cleaned path,
// prepares it, takes the lock, runs the transaction and releases the lock. A release failure is
// joined to a run error, or becomes a cleanup warning after a successful run.
core::Result<EnsureResult> EnsureWithOptions(const core::Context& ctx, const std::string& root,
                                             const Validator& validator, const Limits& limits,
                                             const ProgressFunc& progress,
                                             const Manifest& manifest) {
  if (root.empty()) return core::Fail(core::Error("resource root is empty"));
  if (limits.MaxDownloadBytes <= 0 || limits.MaxEntries <= 0 || limits.MaxUnpackedBytes <= 0) {
    return core::Fail(core::Error("resource limits must be positive"));
  }
  std::error_code ec;
  // The in-process gate is keyed by the root string, so one cleaned absolute form makes relative
  // and absolute spellings of the same folder share it.
  std::filesystem::path absolute = std::filesystem::absolute(root, ec);
  if (ec) return core::Fail(core::Errorf("resolve resource root: %w", core::Error(ec.message())));
  const std::string abs_root = core::CleanPath(absolute.string());
  TRY(PrepareRoot(abs_root));
  auto lock = ResourceLock::Acquire(ctx, abs_root);
  if (!lock) return core::Fail(core::Errorf("acquire resource transaction lock: %w", lock.error()));
  auto result = Transaction(ctx, abs_root, validator, limits, progress, manifest).Run();
  if (auto released = (*lock)->Release(); !released) {
    if (!result) return core::Fail(core::Error::Join({result.error(), released.error()}));
    result->CleanupWarnings.push_back(
        core::Sprintf("release resource transaction lock: %v", released.error()));
  }
  return result;
}

}  // namespace velmdoc::resources
