/*
 * Keeps projects, conversations, their messages and agent sessions in one SQLite database.
 * Projects and conversations are stored as one JSON object of fields per id and merged on save;
 * messages are rows ordered by a per-conversation sequence number. Deleting leaves a tombstone, so
 * a later save or session for that id fails with kErrRecordDeleted instead of bringing it back.
 * Each public method runs inside InTransaction, which holds mu_ and an immediate transaction, and
 * Stmt wraps each statement so a failed prepare or step shows up through Run or Check.
 */
#include "agentservice/records.h"

#include <sqlite3.h>

#include "core/gofmt.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Every table is created only if missing, so the schema runs on each Open. The messages key
// (conversation_id, message_id) lets a message with the same id replace the earlier one.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS projects(id TEXT PRIMARY KEY, fields TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS conversations(id TEXT PRIMARY KEY, fields TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS messages(conversation_id TEXT NOT NULL, message_id TEXT NOT NULL,
  seq INTEGER NOT NULL, body TEXT NOT NULL, PRIMARY KEY(conversation_id, message_id));
CREATE TABLE IF NOT EXISTS tombstones(kind TEXT NOT NULL, id TEXT NOT NULL,
  PRIMARY KEY(kind, id));
CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, conversation_id TEXT NOT NULL,
  history TEXT NOT NULL);
)sql";

core::Error DbError(sqlite3* db, std::string_view what) {
  // sqlite3_errmsg describes the connection's most recent failure, so this must be called before
  // another statement runs on db.
  return core::Errorf("records: %s: %s", what, sqlite3_errmsg(db));
}

// One prepared statement; values bound as text or integers.
class Stmt {
 public:
  Stmt(sqlite3* db, const char* sql) : db_(db) {
    // A failed prepare is not reported here: stmt_ stays null, Bind does nothing, Next marks the
    // failure and Check reports it.
    if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
  }
  ~Stmt() { sqlite3_finalize(stmt_); }
  Stmt(const Stmt&) = delete;
  Stmt& operator=(const Stmt&) = delete;

  Stmt& Bind(const std::string& text) {
    if (stmt_)
      sqlite3_bind_text(stmt_, ++bound_, text.data(), static_cast<int>(text.size()),
                        SQLITE_TRANSIENT);
    return *this;
  }
  Stmt& Bind(std::int64_t value) {
    if (stmt_) sqlite3_bind_int64(stmt_, ++bound_, value);
    return *this;
  }
  // True while rows come; an error ends the iteration and is kept in error().
  bool Next() {
    if (!stmt_) {
      failed_ = true;
      return false;
    }
    int rc = sqlite3_step(stmt_);
    if (rc == SQLITE_ROW) return true;
    // SQLITE_DONE is the normal end; any other code, such as SQLITE_BUSY after the timeout, marks
    // a failure.
    if (rc != SQLITE_DONE) failed_ = true;
    return false;
  }
  core::Status Run() {
    // Steps to the end, discarding any rows.
    while (Next()) {
    }
    return Check("write");
  }
  core::Status Check(std::string_view what) const {
    if (failed_ || !stmt_) return core::Fail(DbError(db_, what));
    return core::Ok();
  }
  std::string Text(int col) const {
    const auto* p = sqlite3_column_text(stmt_, col);
    // A NULL column reads as "".
    return p ? std::string(reinterpret_cast<const char*>(p),
                           static_cast<std::size_t>(sqlite3_column_bytes(stmt_, col)))
             : std::string();
  }
  std::int64_t Int(int col) const { return sqlite3_column_int64(stmt_, col); }

 private:
  sqlite3* db_;
  sqlite3_stmt* stmt_ = nullptr;
  int bound_ = 0;
  bool failed_ = false;
};

json ParseObject(const std::string& text) {
  json j = json::parse(text, nullptr, false);
  // Text that is not a JSON object reads as {}.
  return j.is_object() ? j : json::object();
}

bool Deleted(sqlite3* db, const char* kind, const std::string& id) {
  Stmt s(db, "SELECT 1 FROM tombstones WHERE kind = ? AND id = ?");
  s.Bind(std::string(kind)).Bind(id);
  // True only when a tombstone row comes back.
  return s.Next();
}

core::Status Tombstone(sqlite3* db, const char* kind, const std::string& id) {
  // OR IGNORE makes deleting the same id twice succeed.
  Stmt s(db, "INSERT OR IGNORE INTO tombstones(kind, id) VALUES(?, ?)");
  return s.Bind(std::string(kind)).Bind(id).Run();
}

std::optional<json> LoadFields(sqlite3* db, const char* table, const std::string& id) {
  // A table name cannot be a bound parameter, so it goes into the SQL text; the id is bound.
  std::string sql = std::string("SELECT fields FROM ") + table + " WHERE id = ?";
  Stmt s(db, sql.c_str());
  s.Bind(id);
  // No row and a failed read both give nullopt, and callers then start from {}.
  if (!s.Next()) return std::nullopt;
  return ParseObject(s.Text(0));
}

core::Status StoreFields(sqlite3* db, const char* table, const std::string& id, const json& f) {
  std::string sql =
      std::string("INSERT INTO ") + table +
      "(id, fields) VALUES(?, ?) ON CONFLICT(id) DO UPDATE SET fields = excluded.fields";
  Stmt s(db, sql.c_str());
  return s.Bind(id).Bind(f.dump()).Run();
}

// A null value removes the key: {"name":"a","color":"red"} merged with {"color":null,"name":"b"}
// gives {"name":"b"}.
void Merge(json& into, const json& fields) {
  for (const auto& [key, value] : fields.items()) {
    if (value.is_null()) {
      into.erase(key);
    } else {
      into[key] = value;
    }
  }
}

core::Status PutMessage(sqlite3* db, const std::string& conversation, const json& message) {
  // The next number is one past the largest, or 1 for an empty conversation.
  Stmt next(db, "SELECT COALESCE(MAX(seq), 0) + 1 FROM messages WHERE conversation_id = ?");
  next.Bind(conversation);
  std::int64_t seq = next.Next() ? next.Int(0) : 1;
  TRY(next.Check("read"));
  std::string id = message.contains("id") && message["id"].is_string()
                       ? message["id"].get<std::string>()
                       : "#" + std::to_string(seq);
  // A replaced message keeps its place.
  Stmt put(db,
           "INSERT INTO messages(conversation_id, message_id, seq, body) VALUES(?, ?, ?, ?) "
           "ON CONFLICT(conversation_id, message_id) DO UPDATE SET body = excluded.body");
  return put.Bind(conversation).Bind(id).Bind(seq).Bind(message.dump()).Run();
}

}  // namespace

core::Result<std::unique_ptr<RecordStore>> RecordStore::Open(const std::string& path) {
  sqlite3* db = nullptr;
  // FULLMUTEX lets one connection be used from several threads.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX;
  if (sqlite3_open_v2(path.c_str(), &db, flags, nullptr) != SQLITE_OK) {
    // A failed open can still return a handle that must be closed; a null handle means SQLite
    // could not allocate one.
    core::Error err = db ? DbError(db, "open") : core::Error("records: open: out of memory");
    sqlite3_close(db);
    return core::Fail(err);
  }
  // The store owns the handle from here, so a failing TRY below closes it through the destructor.
  std::unique_ptr<RecordStore> store(new RecordStore(db));
  // Waits up to 5000 ms for a lock held by another connection before failing with SQLITE_BUSY.
  sqlite3_busy_timeout(db, 5000);
  // FULL: a write acknowledged to the front end is on disk, so it survives a crash.
  TRY(store->Exec("PRAGMA journal_mode=WAL; PRAGMA synchronous=FULL;"));
  TRY(store->Exec(kSchema));
  return store;
}

RecordStore::~RecordStore() { sqlite3_close(db_); }

core::Status RecordStore::Exec(const char* sql) {
  char* msg = nullptr;
  // sqlite3_exec runs every statement in the text, and its message is freed with sqlite3_free.
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &msg) != SQLITE_OK) {
    core::Error err = core::Errorf("records: %s", msg ? msg : "error");
    sqlite3_free(msg);
    return core::Fail(err);
  }
  return core::Ok();
}

template <typename F>
auto RecordStore::InTransaction(F&& body) -> decltype(body()) {
  std::lock_guard lock(mu_);
  TRY(Exec("BEGIN IMMEDIATE"));
  auto result = body();
  if (!result) {
    // A rollback failure is ignored so the body's own error is the one returned.
    core::IgnoreError(Exec("ROLLBACK"), "the call's own error is the one to report");
    return result;
  }
  if (auto committed = Exec("COMMIT"); !committed) {
    core::IgnoreError(Exec("ROLLBACK"), "the commit's error is the one to report");
    return core::Fail(committed.error());
  }
  return result;
}

core::Result<json> RecordStore::State() {
  return InTransaction([&]() -> core::Result<json> {
    json projects = json::array(), conversations = json::array();
    Stmt p(db_, "SELECT id, fields FROM projects ORDER BY rowid");
    while (p.Next()) {
      json f = ParseObject(p.Text(1));
      // The id comes from the key column, overriding any "id" inside the fields.
      f["id"] = p.Text(0);
      projects.push_back(std::move(f));
    }
    TRY(p.Check("read projects"));
    Stmt c(db_, "SELECT id, fields FROM conversations ORDER BY rowid");
    while (c.Next()) {
      json f = ParseObject(c.Text(1));
      f["id"] = c.Text(0);
      // Every conversation carries a projectId key, null when it has none.
      if (!f.contains("projectId")) f["projectId"] = nullptr;
      conversations.push_back(std::move(f));
    }
    TRY(c.Check("read conversations"));
    return json{{"projects", projects}, {"conversations", conversations}};
  });
}

core::Status RecordStore::SaveProject(const std::string& id, const json& fields) {
  return InTransaction([&]() -> core::Status {
    // A tombstoned project cannot be recreated by saving.
    if (Deleted(db_, "project", id)) return core::Fail(kErrRecordDeleted);
    json f = LoadFields(db_, "projects", id).value_or(json::object());
    Merge(f, fields);
    // "conversations" and "id" are never stored in the fields.
    f.erase("conversations");
    f.erase("id");
    return StoreFields(db_, "projects", id, f);
  });
}

core::Status RecordStore::DeleteProject(const std::string& id) {
  return InTransaction([&]() -> core::Status {
    // The tombstone goes first, in the same transaction as the deletion.
    TRY(Tombstone(db_, "project", id));
    Stmt del(db_, "DELETE FROM projects WHERE id = ?");
    TRY(del.Bind(id).Run());
    // Its conversations stay, outside any project.
    Stmt c(db_, "SELECT id, fields FROM conversations");
    // The matches are collected first and rewritten only after the scan has ended.
    std::vector<std::pair<std::string, json>> moved;
    while (c.Next()) {
      json f = ParseObject(c.Text(1));
      // This is a JSON comparison, so a numeric projectId never matches the string id.
      if (f.value("projectId", json()) == json(id)) moved.emplace_back(c.Text(0), std::move(f));
    }
    TRY(c.Check("read conversations"));
    for (auto& [cid, f] : moved) {
      f["projectId"] = nullptr;
      TRY(StoreFields(db_, "conversations", cid, f));
    }
    return core::Ok();
  });
}

core::Status RecordStore::SaveConversation(const std::string& id, const json& body) {
  return InTransaction([&]() -> core::Status {
    if (Deleted(db_, "conversation", id)) return core::Fail(kErrRecordDeleted);
    json f = LoadFields(db_, "conversations", id).value_or(json::object());
    // The body takes one of two shapes: with "message" it adds or replaces one message and may set
    // projectId; without it, it is a patch of fields.
    if (body.contains("message")) {
      if (!body["message"].is_object()) {
        return core::Fail(core::Error(core::kErrInvalidArgument, "message must be an object"));
      }
      TRY(PutMessage(db_, id, body["message"]));
      // projectId is copied as given, null included.
      if (body.contains("projectId")) f["projectId"] = body["projectId"];
    } else {
      json fields = body;
      // A message list in the body is never stored among the fields.
      fields.erase("messages");
      fields.erase("id");
      Merge(f, fields);
      // Merge removes a key whose value is null; here projectId is put back as an explicit null,
      // so {"projectId":null} detaches the conversation and leaves the key in place.
      if (body.contains("projectId") && body["projectId"].is_null()) f["projectId"] = nullptr;
    }
    return StoreFields(db_, "conversations", id, f);
  });
}

core::Result<json> RecordStore::Messages(const std::string& id) {
  return InTransaction([&]() -> core::Result<json> {
    if (Deleted(db_, "conversation", id)) return core::Fail(kErrRecordDeleted);
    json messages = json::array();
    Stmt s(db_, "SELECT body FROM messages WHERE conversation_id = ? ORDER BY seq");
    s.Bind(id);
    while (s.Next()) messages.push_back(json::parse(s.Text(0), nullptr, false));
    TRY(s.Check("read messages"));
    return messages;
  });
}

core::Status RecordStore::MoveConversation(const std::string& id, const json& project_id) {
  return InTransaction([&]() -> core::Status {
    if (Deleted(db_, "conversation", id)) return core::Fail(kErrRecordDeleted);
    json f = LoadFields(db_, "conversations", id).value_or(json::object());
    // The project id is stored as given, without checking that such a project exists.
    f["projectId"] = project_id;
    return StoreFields(db_, "conversations", id, f);
  });
}

core::Status RecordStore::DeleteConversation(const std::string& id) {
  return InTransaction([&]() -> core::Status {
    // With the tombstone in place, later saves, reads of messages and new sessions for this id all
    // fail.
    TRY(Tombstone(db_, "conversation", id));
    for (const char* sql : {"DELETE FROM conversations WHERE id = ?",
                            "DELETE FROM messages WHERE conversation_id = ?",
                            "DELETE FROM sessions WHERE conversation_id = ?"}) {
      Stmt s(db_, sql);
      TRY(s.Bind(id).Run());
    }
    return core::Ok();
  });
}

core::Result<std::optional<json>> RecordStore::SessionHistory(const std::string& session_id) {
  return InTransaction([&]() -> core::Result<std::optional<json>> {
    Stmt s(db_, "SELECT history FROM sessions WHERE id = ?");
    s.Bind(session_id);
    if (!s.Next()) {
      // No row is nullopt, unless the read itself failed.
      TRY(s.Check("read session"));
      return std::optional<json>();
    }
    json history = json::parse(s.Text(0), nullptr, false);
    // A stored history that is not an array reads as no history.
    if (!history.is_array()) return std::optional<json>();
    return std::optional<json>(std::move(history));
  });
}

core::Status RecordStore::SaveSession(const std::string& session_id,
                                      const std::string& conversation_id, const json& history) {
  return InTransaction([&]() -> core::Status {
    // On conflict only the history is updated, so a session keeps the conversation_id it was first
    // saved with.
    if (Deleted(db_, "conversation", conversation_id)) return core::Fail(kErrRecordDeleted);
    Stmt s(db_,
           "INSERT INTO sessions(id, conversation_id, history) VALUES(?, ?, ?) "
           "ON CONFLICT(id) DO UPDATE SET history = excluded.history");
    return s.Bind(session_id).Bind(conversation_id).Bind(history.dump()).Run();
  });
}

}  // namespace velmdoc::agentservice
