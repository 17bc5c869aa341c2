/*
 * Keeps queued job ids ordered by (CreatedAt, id) in a set, with a map from id to CreatedAt that
 * lets an entry be found and erased by id alone.
 */
#include "pdftranslator/queued_index.h"

namespace velmdoc::pdftranslator {

void QueuedIndex::Reset(const std::vector<Job>& jobs) {
  order_.clear();
  created_.clear();
  for (const auto& job : jobs) Update(job);
}

void QueuedIndex::Update(const Job& job) {
  // Erasing first means a job that left the queued status, or whose CreatedAt changed, cannot stay
  // in the set under a stale key.
  Erase(job.ID());
  if (job.Status != kStatusQueued) return;
  order_.emplace(job.CreatedAt, job.ID());
  created_.emplace(job.ID(), job.CreatedAt);
}

void QueuedIndex::Erase(const std::string& id) {
  auto it = created_.find(id);
  if (it == created_.end()) return;
  order_.erase({it->second, id});
  created_.erase(it);
}

std::optional<std::string> QueuedIndex::First() const {
  if (order_.empty()) return std::nullopt;
  // Jobs with equal CreatedAt come out in id string order.
  return order_.begin()->second;
}

}  // namespace velmdoc::pdftranslator
