// Job store: every job is a directory of plain files under one jobs root.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "pdftranslator/artifacts.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

inline constexpr char kJobFileName[] = "job.json";
inline constexpr char kSourceFileName[] = "source.pdf";

// Where the last committed batch left a job.
struct TranslationCheckpoint {
  int Version = 0;
  double ChargedAmount = 0;
};

// Every operation returns the context's error when it is already cancelled.
class Store {
 public:
  virtual ~Store() = default;

  // Staged-pipeline artifact operations.
  virtual core::Status AppendTranslations(const core::Context& ctx, const std::string& id,
                                          const std::vector<TranslationRecord>& records) = 0;
  virtual core::Status CommitTranslationBatch(const core::Context& ctx, const std::string& id,
                                              const TranslationBatchFact& batch) = 0;

  virtual core::Result<Job> Create(const core::Context& ctx, const SubmitRequest& request) = 0;
  virtual core::Status Delete(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<Job> Get(const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<std::string> JobDir(const core::Context& ctx, const std::string& id) = 0;
  // Sorted by CreatedAt, then id; broken or unsafe job directories are left out.
  virtual core::Result<std::vector<Job>> List(const core::Context& ctx) = 0;

  virtual core::Result<std::vector<TranslationRecord>> ReadCompletedTranslations(
      const core::Context& ctx, const std::string& id) = 0;
  virtual core::Result<TranslationCheckpoint> ReadTranslationCheckpoint(const core::Context& ctx,
                                                                        const std::string& id) = 0;
  virtual core::Result<std::vector<UnitRecord>> ReadUnits(const core::Context& ctx,
                                                          const std::string& id) = 0;

  // Start-up: every listed job is rewritten; running and cancelling jobs are queued again.
  virtual core::Status Reconcile(const core::Context& ctx) = 0;
  // Refreshes one job from its artifacts without requeueing and returns it.
  virtual core::Result<Job> ReconcileJob(const core::Context& ctx, const std::string& id) = 0;
  // Writes job.json with UpdatedAt = now; the caller's record is unchanged.
  virtual core::Status Save(const core::Context& ctx, const Job& job) = 0;
};

class JSONStore final : public Store {
 public:
  JSONStore(std::string root, std::shared_ptr<std::mutex> lock);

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
  core::Status Reconcile(const core::Context& ctx) override;
  core::Result<Job> ReconcileJob(const core::Context& ctx, const std::string& id) override;
  core::Status Save(const core::Context& ctx, const Job& job) override;

 private:
  const std::string root_;                  // canonical jobs root
  const std::shared_ptr<std::mutex> lock_;  // shared by every store on root_ in this process
};

// A store on the canonical form of `root`, sharing the process-wide lock of that root.
std::shared_ptr<JSONStore> NewJSONStore(const std::string& root);

// {root}/{id} when the id is a single safe path element, else kErrJobPathEscapes.
core::Result<std::string> JobPath(const std::string& root, const std::string& id);

// The verified path of a completed job's result: the stored path must be the job directory's
// file for `kind` and a regular file (not a link). Anything else is kErrResultUnavailable.
core::Result<std::string> VerifiedResultPath(const std::string& job_dir, const Job& job,
                                             std::string_view kind);

}  // namespace velmdoc::pdftranslator
