#include "pdftranslator/job_index.h"

namespace velmdoc::pdftranslator {

void JobIndex::Reset(const std::vector<Job>& jobs) {
  std::lock_guard lock(mu_);
  entries_.clear();
  created_.clear();
  queued_.clear();
  cached_.reset();
  for (const Job& job : jobs) PutLocked(job);
  loaded_ = true;
}

bool JobIndex::loaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

void JobIndex::Put(const Job& job) {
  std::lock_guard lock(mu_);
  PutLocked(job);
}

void JobIndex::Erase(const std::string& id) {
  std::lock_guard lock(mu_);
  EraseLocked(id);
}

void JobIndex::PutLocked(const Job& job) {
  EraseLocked(job.ID());
  Key key{job.CreatedAt, job.ID()};
  entries_.emplace(key, Entry{job, EncodeJob(job)});
  created_.emplace(job.ID(), job.CreatedAt);
  if (job.Status == Status::kQueued) queued_.insert(key);
  cached_.reset();
}

void JobIndex::EraseLocked(const std::string& id) {
  auto it = created_.find(id);
  if (it == created_.end()) return;
  Key key{it->second, id};
  entries_.erase(key);
  queued_.erase(key);
  created_.erase(it);
  cached_.reset();
}

std::optional<Job> JobIndex::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = created_.find(id);
  if (it == created_.end()) return std::nullopt;
  return entries_.at({it->second, id}).job;
}

bool JobIndex::Changes(const Job& job) const {
  std::lock_guard lock(mu_);
  auto it = created_.find(job.ID());
  if (it == created_.end()) return true;
  const Entry& entry = entries_.at({it->second, job.ID()});
  Job candidate = job;
  candidate.UpdatedAt = entry.job.UpdatedAt;
  return EncodeJob(candidate) != entry.encoded;
}

std::optional<std::string> JobIndex::FirstQueued() const {
  std::lock_guard lock(mu_);
  if (queued_.empty()) return std::nullopt;
  return queued_.begin()->second;
}

bool JobIndex::IsQueued(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = created_.find(id);
  return it != created_.end() && queued_.contains({it->second, id});
}

std::shared_ptr<const JobListing> JobIndex::Snapshot() const {
  std::lock_guard lock(mu_);
  if (cached_) return cached_;
  auto listing = std::make_shared<JobListing>();
  listing->jobs.reserve(entries_.size());
  listing->encoded.reserve(entries_.size());
  std::size_t bytes = 2;
  for (const auto& [key, entry] : entries_) {
    listing->jobs.push_back(entry.job);
    listing->encoded.push_back(entry.encoded);
    bytes += entry.encoded.size() + 1;
  }
  listing->array.reserve(bytes);
  listing->array += '[';
  for (std::size_t i = 0; i < listing->encoded.size(); ++i) {
    if (i) listing->array += ',';
    listing->array += listing->encoded[i];
  }
  listing->array += ']';
  cached_ = std::move(listing);
  return cached_;
}

}  // namespace velmdoc::pdftranslator
