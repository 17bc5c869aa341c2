// Questions put to the user during a turn (permission requests and questions) waiting for the
// answer that arrives on another request, and the turns that can be interrupted.
#pragma once

#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::agentservice {

class Interactions {
 public:
  // A new pending request of `kind` ("permission" or "question") in a conversation; its id.
  std::string Open(const std::string& kind, const std::string& conversation_id);
  // The answer, or the context's error when the turn ends first. The request is closed either way.
  core::Result<nlohmann::json> Wait(const core::Context& ctx, const std::string& id);
  // False when no such request is pending in that conversation.
  bool Resolve(const std::string& kind, const std::string& id, const std::string& conversation_id,
               nlohmann::json answer);

  // Registers a running turn; Interrupt cancels it (an empty turn id: every turn of the
  // conversation).
  void BeginTurn(const std::string& conversation_id, const std::string& turn_id,
                 const core::Context& ctx);
  void EndTurn(const std::string& conversation_id, const std::string& turn_id);
  void Interrupt(const std::string& conversation_id, const std::string& turn_id);

 private:
  struct Pending {
    std::string kind;
    std::string conversation_id;
    std::optional<nlohmann::json> answer;
  };
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, Pending> pending_;                                   // guarded by mu_
  std::multimap<std::string, std::pair<std::string, core::Context>> turns_;  // guarded by mu_
};

}  // namespace velmdoc::agentservice
