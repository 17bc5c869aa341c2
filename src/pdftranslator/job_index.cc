/*
 * Keeps every listed job in three structures under one mutex. entries_ orders them by (created
 * time, id), created_ maps each id to its created time so its key can be rebuilt, and queued_
 * holds the keys of queued jobs in the same order. Every change goes through PutLocked or
 * EraseLocked, which keep the three structures in step and drop the cached snapshot. Records are
 * decoded from their JSON form only when asked for, and Snapshot builds one JSON array that is
 * reused until the next change.
 */
#include "pdftranslator/job_index.h"

#include <cstdlib>

namespace velmdoc::pdftranslator {

void JobIndex::Reset(std::vector<ListedJob> jobs) {
  std::lock_guard lock(mu_);
  entries_.clear();
  created_.clear();
  queued_.clear();
  cached_.reset();
  created_.reserve(jobs.size());
  for (ListedJob& job : jobs) {
    Key key{job.created, job.id};
    // A store listing comes in list order and without repeats: each entry goes at the end.
    bool in_order = entries_.empty() || entries_.rbegin()->first < key;
    // An entry that is out of order, or whose id was already seen, takes the PutLocked path
    // instead. That path replaces the earlier entry with the same id, so the last one wins.
    if (!in_order || !created_.emplace(job.id, job.created).second) {
      PutLocked(Entry{std::move(job), nullptr});
      continue;
    }
    if (job.status == Status::kQueued) queued_.insert(queued_.end(), key);
    entries_.emplace_hint(entries_.end(), std::move(key), Entry{std::move(job), nullptr});
  }
  loaded_ = true;
}

void JobIndex::Reset(const std::vector<Job>& jobs) {
  std::vector<ListedJob> listed;
  listed.reserve(jobs.size());
  for (const Job& job : jobs) listed.push_back(ListJob(job));
  Reset(std::move(listed));
}

bool JobIndex::loaded() const {
  std::lock_guard lock(mu_);
  return loaded_;
}

void JobIndex::Put(const Job& job) {
  std::lock_guard lock(mu_);
  PutLocked(Entry{ListJob(job), std::make_unique<const Job>(job)});
}

void JobIndex::Erase(const std::string& id) {
  std::lock_guard lock(mu_);
  EraseLocked(id);
}

void JobIndex::PutLocked(Entry entry) {
  // Erasing first removes the old key, whose created time may differ from the new one.
  EraseLocked(entry.listed.id);
  Key key{entry.listed.created, entry.listed.id};
  created_.emplace(entry.listed.id, entry.listed.created);
  if (entry.listed.status == Status::kQueued) queued_.insert(key);
  entries_.emplace(std::move(key), std::move(entry));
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

const JobIndex::Entry* JobIndex::FindLocked(const std::string& id) const {
  auto it = created_.find(id);
  if (it == created_.end()) return nullptr;
  // at cannot miss while created_ and entries_ hold the same ids, which PutLocked and EraseLocked
  // maintain.
  return &entries_.at({it->second, id});
}

const Job& JobIndex::DecodedLocked(const Entry& entry) const {
  if (!entry.job) {
    // Every form here was encoded by this process or checked when it was listed.
    auto job = DecodeJob(entry.listed.encoded);
    // A form that fails to decode breaks that rule, and the process stops instead of returning a
    // wrong record.
    if (!job) std::abort();
    entry.job = std::make_unique<const Job>(std::move(*job));
  }
  return *entry.job;
}

std::optional<Job> JobIndex::Find(const std::string& id) const {
  std::lock_guard lock(mu_);
  const Entry* entry = FindLocked(id);
  if (!entry) return std::nullopt;
  return DecodedLocked(*entry);
}

std::vector<Job> JobIndex::Jobs() const {
  std::lock_guard lock(mu_);
  std::vector<Job> jobs;
  jobs.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) jobs.push_back(DecodedLocked(entry));
  return jobs;
}

bool JobIndex::Contains(const std::string& id) const {
  std::lock_guard lock(mu_);
  return created_.contains(id);
}

std::vector<ListedJob> JobIndex::Listed() const {
  std::lock_guard lock(mu_);
  std::vector<ListedJob> listed;
  listed.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) listed.push_back(entry.listed);
  return listed;
}

bool JobIndex::Changes(const Job& job) const {
  std::lock_guard lock(mu_);
  const Entry* entry = FindLocked(job.ID());
  if (!entry) return true;
  Job candidate = job;
  // Copying the recorded UpdatedAt makes a job that differs only in that time compare equal.
  candidate.UpdatedAt = DecodedLocked(*entry).UpdatedAt;
  return EncodeJob(candidate) != entry->listed.encoded;
}

std::optional<std::string> JobIndex::FirstQueued() const {
  std::lock_guard lock(mu_);
  if (queued_.empty()) return std::nullopt;
  // queued_ is ordered by created time and then id, so its first key is the oldest queued job.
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
  // The estimate counts two bytes for the brackets and one comma per entry, which is one more than
  // needed. For example, entries of 10 and 20 bytes reserve 34 bytes for a 33-byte array.
  std::size_t bytes = 2;
  for (const auto& [key, entry] : entries_) bytes += entry.listed.encoded.size() + 1;
  std::string& array = listing->array;
  array.reserve(bytes);
  array += '[';
  std::vector<std::pair<std::size_t, std::size_t>> spans;
  spans.reserve(entries_.size());
  for (const auto& [key, entry] : entries_) {
    if (array.size() > 1) array += ',';
    spans.emplace_back(array.size(), entry.listed.encoded.size());
    array += entry.listed.encoded;
  }
  array += ']';
  // Views only once the array has its final place.
  listing->encoded.reserve(spans.size());
  for (auto [at, size] : spans)
    listing->encoded.push_back(std::string_view(array).substr(at, size));
  // Later calls share this snapshot until a Put, Erase or Reset clears cached_.
  cached_ = std::move(listing);
  return cached_;
}

}  // namespace velmdoc::pdftranslator
