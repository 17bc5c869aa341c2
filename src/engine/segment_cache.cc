/*
 * Keeps translations in one SQLite table keyed by a SHA-256 of the cache scope and the source
 * text. Open creates the directory and the database, switches it to WAL and creates the table. Get
 * and Put then each prepare, bind and run one statement while holding mu_, so threads share one
 * connection one call at a time.
 */
#include "engine/segment_cache.h"

#include <sqlite3.h>

#include "core/crypto.h"
#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::engine {
namespace {

constexpr char kFileName[] = "velmdoc-segments.sqlite3";

// Joins the scope fields and the text with the 0x1f unit separator before hashing, so field
// boundaries stay in the hashed string: model "ab" with source language "c" does not hash like
// model "a" with "bc".
std::string Key(const CacheScope& s, const std::string& text) {
  std::string joined = s.model + '\x1f' + s.source_language + '\x1f' + s.target_language + '\x1f' +
                       s.prompt_version + '\x1f' + text;
  return core::Sha256Hex(joined);
}

// Finalizes the prepared statement on every return path; finalizing a null statement, as after a
// failed prepare, is a no-op in SQLite.
struct Statement {
  sqlite3_stmt* stmt = nullptr;
  ~Statement() { sqlite3_finalize(stmt); }
};

}  // namespace

core::Result<std::unique_ptr<SegmentCache>> SegmentCache::Open(const std::string& dir) {
  TRY_WRAP(core::MakeDirs(dir, 0700), "engine: segment cache");
  std::string path = core::JoinPath(dir, kFileName);
  sqlite3* db = nullptr;
  if (sqlite3_open_v2(path.c_str(), &db,
                      SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX,
                      nullptr) != SQLITE_OK) {
    // A null handle means SQLite could not allocate one; a non-null handle must still be closed
    // after a failed open.
    std::string msg = db ? sqlite3_errmsg(db) : "out of memory";
    sqlite3_close(db);
    return core::Fail(core::Errorf("engine: open segment cache %s: %s", path, msg));
  }
  sqlite3_busy_timeout(db, 5000);
  const char* schema =
      "PRAGMA journal_mode=WAL;"
      "CREATE TABLE IF NOT EXISTS segments (key TEXT PRIMARY KEY, translation TEXT NOT NULL);";
  char* err = nullptr;
  if (sqlite3_exec(db, schema, nullptr, nullptr, &err) != SQLITE_OK) {
    std::string msg = err ? err : "unknown";
    sqlite3_free(err);
    sqlite3_close(db);
    return core::Fail(core::Errorf("engine: segment cache schema: %s", msg));
  }
  return std::unique_ptr<SegmentCache>(new SegmentCache(db));
}

SegmentCache::~SegmentCache() { sqlite3_close(db_); }

std::optional<std::string> SegmentCache::Get(const CacheScope& scope, const std::string& text) {
  std::string key = Key(scope, text);
  std::lock_guard lock(mu_);
  Statement s;
  if (sqlite3_prepare_v2(db_, "SELECT translation FROM segments WHERE key = ?1", -1, &s.stmt,
                         nullptr) != SQLITE_OK) {
    // A failed prepare reads as a miss, like an absent key, so the caller translates the text
    // again.
    return std::nullopt;
  }
  sqlite3_bind_text(s.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  if (sqlite3_step(s.stmt) != SQLITE_ROW) return std::nullopt;
  const unsigned char* value = sqlite3_column_text(s.stmt, 0);
  int n = sqlite3_column_bytes(s.stmt, 0);
  // The column is copied into the returned string before Statement's destructor finalizes the
  // statement and frees that buffer.
  return std::string(reinterpret_cast<const char*>(value), static_cast<std::size_t>(n));
}

core::Status SegmentCache::Put(const CacheScope& scope, const std::string& text,
                               const std::string& translation) {
  std::string key = Key(scope, text);
  std::lock_guard lock(mu_);
  Statement s;
  // REPLACE overwrites an earlier translation stored under the same key.
  if (sqlite3_prepare_v2(db_, "INSERT OR REPLACE INTO segments (key, translation) VALUES (?1, ?2)",
                         -1, &s.stmt, nullptr) != SQLITE_OK) {
    return core::Fail(core::Errorf("engine: segment cache: %s", sqlite3_errmsg(db_)));
  }
  sqlite3_bind_text(s.stmt, 1, key.data(), static_cast<int>(key.size()), SQLITE_TRANSIENT);
  sqlite3_bind_text(s.stmt, 2, translation.data(), static_cast<int>(translation.size()),
                    SQLITE_TRANSIENT);
  if (sqlite3_step(s.stmt) != SQLITE_DONE) {
    return core::Fail(core::Errorf("engine: segment cache: %s", sqlite3_errmsg(db_)));
  }
  return core::Ok();
}

}  // namespace velmdoc::engine
