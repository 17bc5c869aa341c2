#include "pdftranslator/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"
#include "core/unique_fd.h"
#include "pdftranslator/engine_files.h"
#include "pdftranslator/job_files.h"

namespace velmdoc::pdftranslator {

namespace {

constexpr mode_t kDirMode = 0700;

// One StoreRoot per canonical jobs root, shared by every store on that root in this process.
std::shared_ptr<StoreRoot> SharedRoot(const std::string& root) {
  static std::mutex table_mu;
  static auto* const table = new std::map<std::string, std::shared_ptr<StoreRoot>>();
  std::lock_guard guard(table_mu);
  auto& slot = (*table)[root];
  if (!slot) slot = std::make_shared<StoreRoot>();
  return slot;
}

std::optional<std::string> RealPath(const std::string& path) {
  char buf[PATH_MAX];
  if (::realpath(path.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string CanonicalRoot(const std::string& root) {
  std::string abs = root;
  if (abs.empty() || abs.front() != '/') {
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd) == nullptr) return core::CleanPath(root);
    abs = core::JoinPath(cwd, root);
  }
  abs = core::CleanPath(abs);
  if (auto resolved = RealPath(abs)) return *resolved;
  if (auto parent = RealPath(core::DirName(abs))) {
    return core::JoinPath(*parent, core::BaseName(abs));
  }
  return abs;
}

core::Status ContextErr(const core::Context& ctx) {
  if (auto err = ctx.Err()) return core::Fail(*err);
  return core::Ok();
}

// A single plain path element: no separators, nothing that cleaning would change. Such an id
// names an entry right below any root.
bool IsPlainElement(std::string_view id) {
  return !id.empty() && id != "." && id != ".." &&
         id.find_first_of(std::string_view("/\\\0", 3)) == std::string_view::npos;
}

core::Error Escapes(const std::string& id) {
  return core::Errorf("%w: %q", core::Error(kErrJobPathEscapes), id);
}

// The directory check: {root}/{id} must be a directory and not a link.
core::Result<std::string> CheckJobDir(const std::string& root, const std::string& id) {
  std::string dir = TRY(JobPath(root, id));
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    return core::Fail(core::Error::FromErrno("lstat", dir, errno));
  }
  if (S_ISLNK(st.st_mode)) return core::Fail(Escapes(id));
  if (!S_ISDIR(st.st_mode)) {
    return core::Fail(core::Errorf("pdftranslator: job path %q is not a directory", id));
  }
  return dir;
}

core::Status CheckJobFiles(const std::string& dir) {
  TRY(CheckRegularFile(core::JoinPath(dir, kJobFileName)));
  TRY(CheckRegularFile(core::JoinPath(dir, kSourceFileName)));
  return core::Ok();
}

core::Result<std::string> ReadOpenFile(int fd, const struct stat& st, const std::string& path) {
  if (st.st_size > kMaxJobFileBytes) {
    return core::Fail(
        core::Errorf("pdftranslator: job file %q is larger than %d bytes", path, kMaxJobFileBytes));
  }
  std::string data;
  // One byte more than the size seen, so a growing file is still read to its end.
  data.resize(static_cast<std::size_t>(st.st_size) + 1);
  std::size_t used = 0;
  for (;;) {
    if (used == data.size()) data.resize(data.size() * 2);
    ssize_t n = ::read(fd, data.data() + used, data.size() - used);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrno("read", path, errno));
    }
    if (n == 0) break;
    used += static_cast<std::size_t>(n);
    // A short read of a regular file is its end; this saves the extra read per job.
    if (used < data.size()) break;
  }
  data.resize(used);
  return data;
}

// Opens `name` under `dir_fd` without following a link and reads it if it is a regular file.
core::Result<std::string> ReadRegularAt(int dir_fd, const char* name, const std::string& path) {
  int fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ELOOP) return core::Fail(NotRegularError(path));
    return core::Fail(core::Error::FromErrno("open", path, errno));
  }
  struct stat st;
  core::Result<std::string> out = core::Fail(NotRegularError(path));
  if (::fstat(fd, &st) != 0) {
    out = core::Fail(core::Error::FromErrno("stat", path, errno));
  } else if (S_ISREG(st.st_mode)) {
    out = ReadOpenFile(fd, st, path);
  }
  ::close(fd);
  return out;
}

core::Result<Job> DecodeJobFile(const std::string& id, std::string_view data) {
  auto job = DecodeJob(data);
  if (!job) return core::Fail(core::Errorf("pdftranslator: read job %q: %w", id, job.error()));
  if (job->ID() != id) {
    return core::Fail(core::Errorf("pdftranslator: manifest ID %q does not match job directory %q",
                                   job->ID(), id));
  }
  return job;
}

core::Status FsyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return core::Fail(core::Error::FromErrno("open", dir, errno));
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0) return core::Fail(core::Error::FromErrno("sync", dir, err));
  return core::Ok();
}

core::Status RemoveAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::remove_all(path, ec);
  if (ec) return core::Fail(core::Error::FromErrno("remove", path, ec.value()));
  return core::Ok();
}

// Opens {root}/{rel} for reading without following any link on the way (openat2), falling
// back to a link-refusing open of each element where openat2 is missing.
int OpenBeneathNoLinks(int root_fd, const std::string& id, const char* name) {
  std::string rel = id + "/" + name;
  struct open_how how {};
  how.flags = O_RDONLY | O_NONBLOCK | O_CLOEXEC;
  how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, root_fd, rel.c_str(), &how, sizeof how);
  if (fd >= 0 || (errno != ENOSYS && errno != EPERM)) return static_cast<int>(fd);
  int dir_fd = ::openat(root_fd, id.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dir_fd < 0) return -1;
  int file_fd = ::openat(dir_fd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  ::close(dir_fd);
  return file_fd;
}

// The id of a listed entry that may be a job directory: not hidden, not a temp file, a
// directory (known not to be a link from its entry type; the opens below refuse links anyway).
std::optional<std::string> ListedId(int root_fd, const struct dirent& entry) {
  std::string_view name = entry.d_name;
  if (name.empty() || name.front() == '.' || name.ends_with(".tmp")) return std::nullopt;
  if (entry.d_type == DT_UNKNOWN) {
    struct stat st;
    if (::fstatat(root_fd, entry.d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
      return std::nullopt;
    }
  } else if (entry.d_type != DT_DIR) {
    return std::nullopt;
  }
  return std::string(name);
}

FileStamp StampOf(const struct stat& st) {
  return FileStamp{std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, st.st_size,
                   st.st_ino};
}

// The stamp of the job's job.json when it is a regular file.
std::optional<FileStamp> ManifestStamp(int root_fd, const std::string& id) {
  struct stat st;
  std::string manifest = id + "/" + kJobFileName;
  if (::fstatat(root_fd, manifest.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  return StampOf(st);
}

bool HasRegularSource(int root_fd, const std::string& id) {
  struct stat st;
  std::string source = id + "/" + kSourceFileName;
  return ::fstatat(root_fd, source.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

// The job of a listed directory whose job.json decodes with its own id.
std::optional<Job> ReadListedJob(int root_fd, const std::string& id) {
  int fd = OpenBeneathNoLinks(root_fd, id, kJobFileName);
  if (fd < 0) return std::nullopt;
  std::optional<Job> out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (auto data = ReadOpenFile(fd, st, id)) {
      if (auto job = DecodeJobFile(id, *data)) out = std::move(*job);
    }
  }
  ::close(fd);
  return out;
}

// Calls `fn(root_fd, id)` for every listed entry that may be a job directory.
template <typename Fn>
core::Status ForEachListed(const std::string& root, Fn&& fn) {
  TRY(core::MakeDirs(root, kDirMode));
  DIR* dir = ::opendir(root.c_str());
  if (dir == nullptr) return core::Fail(core::Error::FromErrno("open", root, errno));
  int root_fd = ::dirfd(dir);
  for (;;) {
    errno = 0;
    struct dirent* entry = ::readdir(dir);
    if (entry == nullptr) break;
    if (auto id = ListedId(root_fd, *entry)) fn(root_fd, *id);
  }
  int read_err = errno;
  ::closedir(dir);
  if (read_err != 0) return core::Fail(core::Error::FromErrno("readdir", root, read_err));
  return core::Ok();
}

template <typename T, typename Id, typename Created>
void SortListed(std::vector<T>& jobs, Id id, Created created) {
  auto before = [&](const T& a, const T& b) {
    if (created(a) != created(b)) return created(a) < created(b);
    return id(a) < id(b);
  };
  // An index file keeps list order: checking it is cheaper than sorting again.
  if (!std::is_sorted(jobs.begin(), jobs.end(), before)) {
    std::sort(jobs.begin(), jobs.end(), before);
  }
}

core::Result<std::vector<Job>> ListLocked(const std::string& root) {
  std::vector<Job> jobs;
  TRY(ForEachListed(root, [&](int root_fd, const std::string& id) {
    if (!HasRegularSource(root_fd, id) || !ManifestStamp(root_fd, id)) return;
    if (auto job = ReadListedJob(root_fd, id)) jobs.push_back(std::move(*job));
  }));
  SortListed(
      jobs, [](const Job& j) -> const std::string& { return j.ID(); },
      [](const Job& j) { return j.CreatedAt; });
  return jobs;
}

// A listed job read from disk, or nullopt when List would leave it out.
std::optional<ListedJob> ReadListed(int root_fd, const std::string& id) {
  if (!HasRegularSource(root_fd, id) || !ManifestStamp(root_fd, id)) return std::nullopt;
  auto job = ReadListedJob(root_fd, id);
  if (!job) return std::nullopt;
  return ListJob(*job);
}

void SortListedJobs(std::vector<ListedJob>& jobs) {
  SortListed(
      jobs, [](const ListedJob& j) -> const std::string& { return j.id; },
      [](const ListedJob& j) { return j.created; });
}

// The start-up listing with a sound index file: its finished jobs as it recorded them (left
// unchecked), every other one read again.
core::Status ListFromIndexLocked(const std::string& root, IndexFile index, ReconciledJobs& out) {
  core::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return core::Fail(core::Error::FromErrno("open", root, errno));
  out.unchecked.index_written_ns = index.written_ns;
  out.unchecked.stamps.reserve(index.jobs.size());
  out.jobs.reserve(index.jobs.size());
  for (IndexedJob& entry : index.jobs) {
    if (!IsPlainElement(entry.job.id)) {
      out.index_stale = true;
    } else if (IsTerminal(entry.job.status)) {
      out.unchecked.bytes = entry.job.bytes;
      out.unchecked.stamps.emplace(entry.id_in_file, entry.stamp);
      out.jobs.push_back(std::move(entry.job));
    } else if (auto job = ReadListed(root_fd.get(), entry.job.id)) {
      out.index_stale |= job->encoded != entry.job.encoded;
      out.jobs.push_back(std::move(*job));
    } else {
      out.index_stale = true;
    }
  }
  SortListedJobs(out.jobs);
  return core::Ok();
}

// The start-up listing: from the index file when it is sound, else every job read.
core::Status ListForStartLocked(const std::string& root, ReconciledJobs& out) {
  auto index = ReadIndexFile(core::JoinPath(root, kIndexFileName));
  if (index) return ListFromIndexLocked(root, std::move(*index), out);
  TRY(ForEachListed(root, [&](int root_fd, const std::string& id) {
    if (auto job = ReadListed(root_fd, id)) out.jobs.push_back(std::move(*job));
  }));
  out.index_stale = !out.jobs.empty();
  SortListedJobs(out.jobs);
  return core::Ok();
}

// The unchecked jobs whose job.json is not the file the index saw, and listed jobs outside
// `known`; stops early once `ctx` is cancelled.
core::Status ScanDrift(const std::string& root, const core::Context& ctx,
                       const UncheckedJobs& unchecked, const std::unordered_set<std::string>& known,
                       IndexDrift& out) {
  std::unordered_set<std::string_view> listed;
  listed.reserve(unchecked.stamps.size());
  std::size_t seen = 0;
  bool cancelled = false;
  TRY(ForEachListed(root, [&](int root_fd, const std::string& id) {
    if (cancelled || (++seen % 256 == 0 && ctx.Err())) {
      cancelled = true;
      return;
    }
    auto hit = unchecked.stamps.find(id);
    if (hit == unchecked.stamps.end()) {
      if (!known.contains(id)) out.read.push_back(id);
      return;
    }
    listed.insert(hit->first);
    // A job.json changed in the tick the index was written may keep its stamp: read it. The
    // source was checked when the entry was made; the store never replaces it.
    auto stamp = ManifestStamp(root_fd, id);
    if (!stamp || *stamp != hit->second || stamp->mtime_ns >= unchecked.index_written_ns) {
      out.read.push_back(id);
    }
  }));
  TRY(ContextErr(ctx));
  for (const auto& [id, stamp] : unchecked.stamps) {
    if (!listed.contains(id)) out.gone.emplace_back(id);
  }
  return core::Ok();
}

// The jobs of `drift.read` read from disk; those no listing shows are gone.
core::Status ReadDriftLocked(const std::string& root, const IndexDrift& drift,
                             ReconciledJobs& out) {
  core::UniqueFd root_fd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root_fd.valid()) return core::Fail(core::Error::FromErrno("open", root, errno));
  out.gone = drift.gone;
  for (const std::string& id : drift.read) {
    if (auto job = IsPlainElement(id) ? ReadListed(root_fd.get(), id) : std::nullopt) {
      out.jobs.push_back(std::move(*job));
    } else {
      out.gone.push_back(id);
    }
  }
  SortListedJobs(out.jobs);
  return core::Ok();
}

core::Result<Job> GetLocked(const std::string& root, const std::string& id) {
  std::string dir = TRY(CheckJobDir(root, id));
  std::string path = core::JoinPath(dir, kJobFileName);
  TRY(CheckRegularFile(path));
  std::string data = TRY(ReadRegularAt(AT_FDCWD, path.c_str(), path));
  return DecodeJobFile(id, data);
}

core::Status WriteJobJSON(const std::string& dir, const Job& job,
                          core::SyncFolder sync_folder = core::SyncFolder::kYes) {
  return WriteJobFile(core::JoinPath(dir, kJobFileName), EncodeJob(job), sync_folder);
}

// Refreshes the job's unit and charge counts from its artifacts.
core::Status RefreshFromArtifacts(const std::string& dir, Job& job) {
  TranslationArtifact artifact =
      TRY(ReadTranslationArtifact(core::JoinPath(dir, kTranslationsFileName)));
  auto units = ReadUnitsFile(core::JoinPath(dir, kUnitsFileName));
  if (!units && !units.error().Is(core::kErrNotExist)) return core::Fail(units.error());
  job.ChargedAmount = artifact.ChargedAmount;
  job.CheckpointVersion = artifact.CheckpointVersion;
  if (!units) return core::Ok();
  std::set<std::string_view> translated;
  for (const TranslationRecord& rec : artifact.Translations) translated.insert(rec.UnitID);
  job.Progress.TotalUnits = static_cast<int>(units->size());
  job.Progress.CompletedUnits =
      static_cast<int>(std::count_if(units->begin(), units->end(), [&](const UnitRecord& unit) {
        return translated.contains(unit.ID);
      }));
  return core::Ok();
}

// Before a job write: the index file would no longer describe the jobs.
core::Status DropIndexLocked(const std::string& root, StoreRoot& shared) {
  if (!shared.index_on_disk) return core::Ok();
  std::string path = core::JoinPath(root, kIndexFileName);
  if (::unlink(path.c_str()) == 0) {
    // Gone for good before the job write it precedes, or a crash could bring it back stale.
    TRY(FsyncDir(root));
  } else if (errno != ENOENT) {
    return core::Fail(core::Error::FromErrno("remove", path, errno));
  }
  shared.index_on_disk = false;
  return core::Ok();
}

// Refreshes the job from its artifacts and optionally queues an interrupted run again.
// job.json is rewritten only when that changed something; returns whether it did.
core::Result<bool> ReconcileLocked(const std::string& root, StoreRoot& shared, Job& job,
                                   bool requeue) {
  std::string dir = TRY(CheckJobDir(root, job.ID()));
  TRY(CheckJobFiles(dir));
  const std::string before = EncodeJob(job);
  TRY(RefreshFromArtifacts(dir, job));
  if (requeue && IsActive(job.Status) && Transition(job, Status::kQueued)) {
    job.Progress.Stage = kStageQueued;
  }
  if (EncodeJob(job) == before) return false;
  job.UpdatedAt = core::Time::Now();
  TRY(DropIndexLocked(root, shared));
  TRY(WriteJobJSON(dir, job));
  return true;
}

// Reconciles every listed job that is not finished, as Store::Reconcile describes.
void ReconcileListedLocked(const std::string& root, StoreRoot& shared, ReconciledJobs& out) {
  for (ListedJob& listed : out.jobs) {
    if (IsTerminal(listed.status)) continue;
    auto job = DecodeJob(listed.encoded);
    if (!job) {
      out.unreadable.emplace(listed.id, job.error());
      continue;
    }
    auto changed = ReconcileLocked(root, shared, *job, /*requeue=*/true);
    if (!changed) {
      out.unreadable.emplace(listed.id, changed.error());
    } else if (*changed) {
      out.changed.insert(listed.id);
      listed = ListJob(*job);
    }
  }
}

// Runs `fn` in a fresh staging directory and renames it to `final_dir` on success; the
// staging directory is removed on any failure. `fn` need not sync the folder after each file:
// it is synced once, before the rename that makes the job visible.
template <typename Fn>
core::Status AssembleJobDir(const std::string& root, const std::string& id,
                            const std::string& final_dir, Fn&& fn) {
  std::string staging = core::JoinPath(root, "." + id + "." + core::NewUUIDv4() + ".staging");
  if (::mkdir(staging.c_str(), kDirMode) != 0) {
    return core::Fail(core::Error::FromErrno("mkdir", staging, errno));
  }
  auto built = fn(staging);
  if (built) built = FsyncDir(staging);
  if (built &&
      ::renameat2(AT_FDCWD, staging.c_str(), AT_FDCWD, final_dir.c_str(), RENAME_NOREPLACE) != 0) {
    built = core::Fail(core::Error::FromErrno("rename", staging, errno));
  }
  if (!built) {
    core::IgnoreError(RemoveAll(staging), "the build error is the one worth reporting");
    return built;
  }
  return FsyncDir(root);
}

}  // namespace

core::Result<std::string> JobPath(const std::string& root, const std::string& id) {
  if (!IsPlainElement(id)) return core::Fail(Escapes(id));
  std::string path = core::JoinPath(root, id);
  if (!core::IsLexicallyWithin(root, path) || core::CleanPath(path) == core::CleanPath(root)) {
    return core::Fail(Escapes(id));
  }
  return path;
}

JSONStore::JSONStore(std::string root, std::shared_ptr<StoreRoot> shared)
    : root_(std::move(root)), shared_(std::move(shared)), lock_(shared_->mu) {}

std::shared_ptr<JSONStore> NewJSONStore(const std::string& root) {
  std::string canonical = CanonicalRoot(root);
  return std::make_shared<JSONStore>(canonical, SharedRoot(canonical));
}

core::Result<Job> JSONStore::Create(const core::Context& ctx, const SubmitRequest& request) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  TRY(core::MakeDirs(root_, kDirMode));
  TRY(DropIndexLocked(root_, *shared_));
  Job job = NewJob(core::NewUUIDv4(), request);
  std::string final_dir = TRY(JobPath(root_, job.ID()));
  TRY(AssembleJobDir(root_, job.ID(), final_dir, [&](const std::string& staging) -> core::Status {
    TRY(CopyFileAtomic(request.SourcePath, core::JoinPath(staging, kSourceFileName)));
    TRY(WriteEngineArtifacts(staging, request.Engine, core::SyncFolder::kNo));
    return WriteJobJSON(staging, job, core::SyncFolder::kNo);
  }));
  return job;
}

core::Result<Job> JSONStore::Save(const core::Context& ctx, const Job& job) {
  return SaveSyncing(ctx, job, core::SyncFolder::kYes);
}

core::Result<Job> JSONStore::SaveRevertible(const core::Context& ctx, const Job& job) {
  return SaveSyncing(ctx, job, core::SyncFolder::kNo);
}

core::Result<Job> JSONStore::SaveSyncing(const core::Context& ctx, const Job& job,
                                         core::SyncFolder sync_folder) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, job.ID()));
  TRY(CheckJobFiles(dir));
  Job stored = job;
  stored.UpdatedAt = core::Time::Now();
  TRY(DropIndexLocked(root_, *shared_));
  TRY(WriteJobJSON(dir, stored, sync_folder));
  return stored;
}

core::Result<Job> JSONStore::Get(const core::Context& ctx, const std::string& id) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  return GetLocked(root_, id);
}

core::Result<std::vector<Job>> JSONStore::List(const core::Context& ctx) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  return ListLocked(root_);
}

core::Status JSONStore::Delete(const core::Context& ctx, const std::string& id) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, id));
  // Renamed out of sight first, so a crash while removing never leaves a partial job listed.
  std::string trash = core::JoinPath(root_, "." + id + "." + core::NewUUIDv4() + ".deleting");
  TRY(DropIndexLocked(root_, *shared_));
  if (::rename(dir.c_str(), trash.c_str()) != 0) {
    return core::Fail(core::Error::FromErrno("rename", dir, errno));
  }
  return RemoveAll(trash);
}

core::Result<std::string> JSONStore::JobDir(const core::Context& ctx, const std::string& id) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, id));
  TRY(CheckJobFiles(dir));
  return dir;
}

core::Result<ReconciledJobs> JSONStore::Reconcile(const core::Context& ctx) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  ReconciledJobs out;
  TRY(ListForStartLocked(root_, out));
  ReconcileListedLocked(root_, *shared_, out);
  return out;
}

core::Result<ReconciledJobs> Store::CheckIndexed(const core::Context& ctx,
                                                 const UncheckedJobs& unchecked,
                                                 const std::unordered_set<std::string>& known) {
  IndexDrift drift = TRY(ScanIndexed(ctx, unchecked, known));
  return ReadDrift(ctx, drift);
}

core::Result<IndexDrift> JSONStore::ScanIndexed(const core::Context& ctx,
                                                const UncheckedJobs& unchecked,
                                                const std::unordered_set<std::string>& known) {
  TRY(ContextErr(ctx));
  IndexDrift out;
  TRY(ScanDrift(root_, ctx, unchecked, known, out));
  return out;
}

core::Result<ReconciledJobs> JSONStore::ReadDrift(const core::Context& ctx,
                                                  const IndexDrift& drift) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  ReconciledJobs out;
  TRY(ReadDriftLocked(root_, drift, out));
  ReconcileListedLocked(root_, *shared_, out);
  return out;
}

core::Status JSONStore::WriteIndex(const core::Context& ctx, const std::vector<ListedJob>& jobs) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::vector<IndexedJob> indexed;
  indexed.reserve(jobs.size());
  for (const ListedJob& job : jobs) {
    auto dir = JobPath(root_, job.id);
    if (!dir) continue;
    std::string path = core::JoinPath(*dir, kJobFileName);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    indexed.push_back(IndexedJob{job, StampOf(st)});
  }
  // Set first: even a write that fails late may have left the file in place.
  shared_->index_on_disk = true;
  return WriteIndexFile(core::JoinPath(root_, kIndexFileName), indexed);
}

core::Result<Job> JSONStore::ReconcileJob(const core::Context& ctx, const std::string& id) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  Job job = TRY(GetLocked(root_, id));
  TRY(ReconcileLocked(root_, *shared_, job, /*requeue=*/false));
  return job;
}

core::Status JSONStore::AppendTranslations(const core::Context& ctx, const std::string& id,
                                           const std::vector<TranslationRecord>& records) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, id));
  std::string path = core::JoinPath(dir, kTranslationsFileName);
  TranslationArtifact artifact = TRY(ReadTranslationArtifact(path));
  artifact.Translations.insert(artifact.Translations.end(), records.begin(), records.end());
  return WriteTranslationArtifact(path, artifact.Translations, artifact.Batches);
}

core::Status JSONStore::CommitTranslationBatch(const core::Context& ctx, const std::string& id,
                                               const TranslationBatchFact& batch) {
  TRY(ValidateBatchFact(batch));
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, id));
  std::string path = core::JoinPath(dir, kTranslationsFileName);
  TranslationArtifact artifact = TRY(ReadTranslationArtifact(path));
  for (const TranslationBatchFact& existing : artifact.Batches) {
    if (existing.BatchRef == batch.BatchRef) {
      return core::Fail(core::Errorf("%w for batch %q", core::Error(kErrConflictingArtifactRecord),
                                     batch.BatchRef));
    }
  }
  artifact.Batches.push_back(batch);
  return WriteTranslationArtifact(path, artifact.Translations, artifact.Batches);
}

core::Result<std::vector<TranslationRecord>> JSONStore::ReadCompletedTranslations(
    const core::Context& ctx, const std::string& id) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, id));
  TranslationArtifact artifact =
      TRY(ReadTranslationArtifact(core::JoinPath(dir, kTranslationsFileName)));
  return std::move(artifact.Translations);
}

core::Result<TranslationCheckpoint> JSONStore::ReadTranslationCheckpoint(const core::Context& ctx,
                                                                         const std::string& id) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, id));
  TranslationArtifact artifact =
      TRY(ReadTranslationArtifact(core::JoinPath(dir, kTranslationsFileName)));
  return TranslationCheckpoint{artifact.CheckpointVersion, artifact.ChargedAmount};
}

core::Result<std::vector<UnitRecord>> JSONStore::ReadUnits(const core::Context& ctx,
                                                           const std::string& id) {
  TRY(ContextErr(ctx));
  std::lock_guard guard(lock_);
  std::string dir = TRY(CheckJobDir(root_, id));
  return ReadUnitsFile(core::JoinPath(dir, kUnitsFileName));
}

}  // namespace velmdoc::pdftranslator
