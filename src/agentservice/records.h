// The front end's research records (projects, conversations and their messages) and the
// model-side history of each session, in SQLite (WAL, one transaction per call). A record that
// was deleted stays deleted: later writes to it fail with kErrRecordDeleted.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/result.h"

struct sqlite3;

namespace velmdoc::agentservice {

inline constexpr core::ErrorKind kErrRecordDeleted{"record was deleted"};
inline constexpr core::ErrorKind kErrRecordMissing{"record not found"};

class RecordStore {
 public:
  static core::Result<std::unique_ptr<RecordStore>> Open(const std::string& path);
  ~RecordStore();

  // {"projects": [...], "conversations": [...]}; conversations without their messages.
  core::Result<nlohmann::json> State();
  core::Status SaveProject(const std::string& id, const nlohmann::json& fields);
  core::Status DeleteProject(const std::string& id);
  // Merges `fields` (null removes a field), or adds/replaces body["message"] by its "id".
  core::Status SaveConversation(const std::string& id, const nlohmann::json& body);
  core::Result<nlohmann::json> Messages(const std::string& id);
  core::Status MoveConversation(const std::string& id, const nlohmann::json& project_id);
  core::Status DeleteConversation(const std::string& id);

  // The model-side history of a session (a JSON array of messages), absent when unknown.
  core::Result<std::optional<nlohmann::json>> SessionHistory(const std::string& session_id);
  core::Status SaveSession(const std::string& session_id, const std::string& conversation_id,
                           const nlohmann::json& history);

 private:
  explicit RecordStore(sqlite3* db) : db_(db) {}
  core::Status Exec(const char* sql);
  template <typename F>
  auto InTransaction(F&& body) -> decltype(body());

  std::mutex mu_;
  sqlite3* db_;  // guarded by mu_
};

}  // namespace velmdoc::agentservice
