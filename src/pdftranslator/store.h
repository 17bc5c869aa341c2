// Job store: every job is a directory of plain files under one jobs root.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "core/context.h"
#include "core/files.h"
#include "core/result.h"
#include "pdftranslator/artifacts.h"
#include "pdftranslator/index_file.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

inline constexpr char kJobFileName[] = "job.json";
inline constexpr char kSourceFileName[] = "source.pdf";

// A job.json larger than this is not read: it is not one this system wrote.
inline constexpr std::int64_t kMaxJobFileBytes = 1 << 20;

// Where the last committed batch left a job.
struct TranslationCheckpoint {
  int Version = 0;
  double ChargedAmount = 0;
};

// Finished jobs that start-up took from the index file without looking at their job.json, to be
// checked once the first answers are out.
struct UncheckedJobs {
  // As the index file recorded them, by job id (a view into `bytes`, the file's).
  std::unordered_map<std::string_view, FileStamp> stamps;
  std::shared_ptr<const std::string> bytes;
  std::int64_t index_written_ns = 0;
};

// The listing after start-up reconciliation, with the ids of the jobs it rewrote and the
// jobs it could not reconcile (left as they were).
struct ReconciledJobs {
  std::vector<ListedJob> jobs;
  std::set<std::string> changed;
  std::map<std::string, core::Error> unreadable;
  // The index file did not describe the listing: writing it again saves reading next time.
  bool index_stale = false;
  UncheckedJobs unchecked;
  // Only from CheckIndexed: unchecked jobs no listing would show any more.
  std::vector<std::string> gone;
};

// Which jobs start-up's check must read, found from file identities alone.
struct IndexDrift {
  // Unchecked jobs whose job.json is not the file the index saw, and listed jobs outside `known`.
  std::vector<std::string> read;
  std::vector<std::string> gone;  // unchecked jobs no longer listed
};

// Every operation returns the context's error when it is already cancelled.
class Store {
 public:
  virtual ~Store() = default;

  // Staged-pipeline artifact operations.
  [[nodiscard]] virtual core::Status AppendTranslations(
      const core::Context& ctx, const std::string& id,
      const std::vector<TranslationRecord>& records) = 0;
  [[nodiscard]] virtual core::Status CommitTranslationBatch(const core::Context& ctx,
                                                            const std::string& id,
                                                            const TranslationBatchFact& batch) = 0;

  [[nodiscard]] virtual core::Result<Job> Create(const core::Context& ctx,
                                                 const SubmitRequest& request) = 0;
  [[nodiscard]] virtual core::Status Delete(const core::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual core::Result<Job> Get(const core::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual core::Result<std::string> JobDir(const core::Context& ctx,
                                                         const std::string& id) = 0;
  // Sorted by CreatedAt, then id; broken or unsafe job directories are left out.
  [[nodiscard]] virtual core::Result<std::vector<Job>> List(const core::Context& ctx) = 0;

  [[nodiscard]] virtual core::Result<std::vector<TranslationRecord>> ReadCompletedTranslations(
      const core::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual core::Result<TranslationCheckpoint> ReadTranslationCheckpoint(
      const core::Context& ctx, const std::string& id) = 0;
  [[nodiscard]] virtual core::Result<std::vector<UnitRecord>> ReadUnits(const core::Context& ctx,
                                                                        const std::string& id) = 0;

  // Start-up: lists the jobs as List does. With a sound index file, its finished jobs are taken
  // from it unread and unchecked (see CheckIndexed); every other job is read. Every job that is
  // not finished is refreshed from its artifacts and running and cancelling jobs are queued
  // again (finished jobs are refreshed when they run again); job.json is rewritten only where
  // that changes something. A job that cannot be reconciled is reported with its error and the
  // others go on.
  [[nodiscard]] virtual core::Result<ReconciledJobs> Reconcile(const core::Context& ctx) = 0;
  // Start-up's second half, first step: finds the drift behind the index from the jobs root's
  // listing and file identities. It reads no job and takes no lock, so it runs beside every
  // other operation (the second step reads what it names under the lock).
  [[nodiscard]] virtual core::Result<IndexDrift> ScanIndexed(
      const core::Context& ctx, const UncheckedJobs& unchecked,
      const std::unordered_set<std::string>& known) = 0;
  // Second step: reads and reconciles the jobs of `drift.read` as Reconcile would. `jobs` holds
  // those (as reconciled), `gone` drift.gone and the ones no listing shows any more.
  [[nodiscard]] virtual core::Result<ReconciledJobs> ReadDrift(const core::Context& ctx,
                                                               const IndexDrift& drift) = 0;
  // Both steps.
  [[nodiscard]] core::Result<ReconciledJobs> CheckIndexed(
      const core::Context& ctx, const UncheckedJobs& unchecked,
      const std::unordered_set<std::string>& known);
  // Refreshes one job from its artifacts without requeueing and returns it.
  [[nodiscard]] virtual core::Result<Job> ReconcileJob(const core::Context& ctx,
                                                       const std::string& id) = 0;
  // Writes job.json with UpdatedAt = now and returns what was written; the caller's record is
  // unchanged.
  [[nodiscard]] virtual core::Result<Job> Save(const core::Context& ctx, const Job& job) = 0;
  // As Save, without waiting until the new job.json is the one a crash keeps: a crash may leave
  // the one before (either is whole). Only for a change a restart would undo anyway.
  [[nodiscard]] virtual core::Result<Job> SaveRevertible(const core::Context& ctx,
                                                         const Job& job) = 0;
  // Records `jobs` (as stored) in the index file with the identity of each job.json now. The
  // first job write after it removes the file again, so a crash never leaves it stale.
  [[nodiscard]] virtual core::Status WriteIndex(const core::Context& ctx,
                                                const std::vector<ListedJob>& jobs) = 0;
};

// What every store on one jobs root in this process shares.
struct StoreRoot {
  std::mutex mu;
  bool index_on_disk = true;  // guarded by mu; false once this process removed the index file
};

class JSONStore final : public Store {
 public:
  JSONStore(std::string root, std::shared_ptr<StoreRoot> shared);

  const std::string& Root() const { return root_; }

  core::Status AppendTranslations(const core::Context& ctx, const std::string& id,
                                  const std::vector<TranslationRecord>& records) override;
  core::Status CommitTranslationBatch(const core::Context& ctx, const std::string& id,
                                      const TranslationBatchFact& batch) override;
  core::Result<Job> Create(const core::Context& ctx, const SubmitRequest& request) override;
  core::Status Delete(const core::Context& ctx, const std::string& id) override;
  core::Result<Job> Get(const core::Context& ctx, const std::string& id) override;
  core::Result<std::string> JobDir(const core::Context& ctx, const std::string& id) override;
  core::Result<std::vector<Job>> List(const core::Context& ctx) override;
  core::Result<std::vector<TranslationRecord>> ReadCompletedTranslations(
      const core::Context& ctx, const std::string& id) override;
  core::Result<TranslationCheckpoint> ReadTranslationCheckpoint(const core::Context& ctx,
                                                                const std::string& id) override;
  core::Result<std::vector<UnitRecord>> ReadUnits(const core::Context& ctx,
                                                  const std::string& id) override;
  core::Result<ReconciledJobs> Reconcile(const core::Context& ctx) override;
  core::Result<IndexDrift> ScanIndexed(const core::Context& ctx, const UncheckedJobs& unchecked,
                                       const std::unordered_set<std::string>& known) override;
  core::Result<ReconciledJobs> ReadDrift(const core::Context& ctx,
                                         const IndexDrift& drift) override;
  core::Result<Job> ReconcileJob(const core::Context& ctx, const std::string& id) override;
  core::Result<Job> Save(const core::Context& ctx, const Job& job) override;
  core::Result<Job> SaveRevertible(const core::Context& ctx, const Job& job) override;
  core::Status WriteIndex(const core::Context& ctx, const std::vector<ListedJob>& jobs) override;

 private:
  core::Result<Job> SaveSyncing(const core::Context& ctx, const Job& job,
                                core::SyncFolder sync_folder);

  const std::string root_;                   // canonical jobs root
  const std::shared_ptr<StoreRoot> shared_;  // shared by every store on root_ in this process
  std::mutex& lock_;                         // shared_->mu
};

// A store on the canonical form of `root`, sharing the process-wide lock of that root.
std::shared_ptr<JSONStore> NewJSONStore(const std::string& root);

// {root}/{id} when the id is a single safe path element, else kErrJobPathEscapes.
[[nodiscard]] core::Result<std::string> JobPath(const std::string& root, const std::string& id);

}  // namespace velmdoc::pdftranslator
