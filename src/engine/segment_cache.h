// Translated segments kept across jobs in SQLite, so a resumed or retried job does not pay twice.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.h"

struct sqlite3;

namespace velmdoc::engine {

// What a cached translation depends on besides the text itself.
struct CacheScope {
  std::string model;
  std::string source_language;
  std::string target_language;
  std::string prompt_version;  // changes whenever the prompt or the glossary changes
};

class SegmentCache {
 public:
  // Opens (creating) the database file in `dir`.
  static core::Result<std::unique_ptr<SegmentCache>> Open(const std::string& dir);
  ~SegmentCache();

  std::optional<std::string> Get(const CacheScope& scope, const std::string& text);
  core::Status Put(const CacheScope& scope, const std::string& text,
                   const std::string& translation);

 private:
  explicit SegmentCache(sqlite3* db) : db_(db) {}
  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
};

}  // namespace velmdoc::engine
