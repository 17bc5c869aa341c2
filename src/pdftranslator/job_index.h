// The state owner's copy of every listed job with its JSON form, in list order (CreatedAt, then
// id). Only the owner changes it; any thread may take a snapshot, so listings need no trip to
// the owner and no disk read. A record is decoded from its JSON form only when asked for.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/time.h"
#include "pdftranslator/index_file.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

struct JobListing {
  std::string array;  // "[job,...]"
  // EncodeJob of each job, in list order, as a view into `array`.
  std::vector<std::string_view> encoded;
};

class JobIndex {
 public:
  // Replaces the index with a store listing; from then on it is loaded.
  void Reset(std::vector<ListedJob> jobs);
  void Reset(const std::vector<Job>& jobs);
  bool loaded() const;
  // Records the stored state of one job.
  void Put(const Job& job);
  void Erase(const std::string& id);

  // The recorded job, if any.
  std::optional<Job> Find(const std::string& id) const;
  // Every recorded job in list order.
  std::vector<Job> Jobs() const;
  bool Contains(const std::string& id) const;
  // Every recorded job's listing form, in list order.
  std::vector<ListedJob> Listed() const;
  // True when `job` differs from the recorded one in anything but UpdatedAt.
  bool Changes(const Job& job) const;
  // The oldest queued job.
  std::optional<std::string> FirstQueued() const;
  bool IsQueued(const std::string& id) const;

  std::shared_ptr<const JobListing> Snapshot() const;

 private:
  using Key = std::pair<core::Time, std::string>;
  struct Entry {
    ListedJob listed;
    // Decoded on first use; held apart so that an entry not yet decoded stays small.
    mutable std::unique_ptr<const Job> job;
  };
  void PutLocked(Entry entry);
  void EraseLocked(const std::string& id);
  // The entry's record; decodes it on first use.
  const Job& DecodedLocked(const Entry& entry) const;
  const Entry* FindLocked(const std::string& id) const;

  mutable std::mutex mu_;
  bool loaded_ = false;                                  // guarded by mu_
  std::map<Key, Entry> entries_;                         // guarded by mu_
  std::unordered_map<std::string, core::Time> created_;  // guarded by mu_
  std::set<Key> queued_;                                 // guarded by mu_
  mutable std::shared_ptr<const JobListing> cached_;     // guarded by mu_; null when stale
};

}  // namespace velmdoc::pdftranslator
