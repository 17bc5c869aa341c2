// The scheduler's own index of queued jobs in list order (CreatedAt, then id), so that
// picking the next job does not re-read every job directory.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "core/time.h"
#include "pdftranslator/types.h"

namespace velmdoc::pdftranslator {

class QueuedIndex {
 public:
  // Replaces the index with the queued jobs of a store listing.
  void Reset(const std::vector<Job>& jobs);
  // Records the stored state of one job.
  void Update(const Job& job);
  void Erase(const std::string& id);
  // The oldest queued job.
  std::optional<std::string> First() const;
  bool Contains(const std::string& id) const { return created_.contains(id); }

 private:
  std::set<std::pair<core::Time, std::string>> order_;
  std::map<std::string, core::Time> created_;
};

}  // namespace velmdoc::pdftranslator
