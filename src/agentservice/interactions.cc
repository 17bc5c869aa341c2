/*
 * Pairs a request opened by a turn with the answer that arrives later on another call, and keeps
 * the running turns so they can be cancelled. One mutex guards both maps. One condition variable
 * wakes every waiter, and each waiter rechecks its own entry.
 */
#include "agentservice/interactions.h"

#include "agentservice/wait.h"
#include "core/crypto.h"

namespace velmdoc::agentservice {

std::string Interactions::Open(const std::string& kind, const std::string& conversation_id) {
  // The id starts with the kind's first four letters, e.g. "perm-" for "permission".
  std::string id = kind.substr(0, 4) + "-" + core::NewUUIDv4();
  std::lock_guard lock(mu_);
  pending_[id] = Pending{kind, conversation_id, std::nullopt};
  return id;
}

core::Result<nlohmann::json> Interactions::Wait(const core::Context& ctx, const std::string& id) {
  std::unique_lock lock(mu_);
  bool answered = WaitOrDone(ctx, mu_, cv_, lock, [&] {
    auto it = pending_.find(id);
    // Wakes when the entry is answered or gone, for example after another Wait on the same id
    // removed it.
    return it == pending_.end() || it->second.answer.has_value();
  });
  auto it = pending_.find(id);
  std::optional<nlohmann::json> answer;
  // The entry is removed even after a cancel, so a late Resolve finds nothing and returns false.
  if (it != pending_.end()) {
    answer = std::move(it->second.answer);
    pending_.erase(it);
  }
  if (answered && answer) return std::move(*answer);
  return core::Fail(ctx.Cause().value_or(core::Error(core::kErrCanceled)));
}

bool Interactions::Resolve(const std::string& kind, const std::string& id,
                           const std::string& conversation_id, nlohmann::json answer) {
  std::lock_guard lock(mu_);
  auto it = pending_.find(id);
  if (it == pending_.end() || it->second.kind != kind || it->second.answer) return false;
  // An empty conversation id skips the conversation check.
  if (!conversation_id.empty() && it->second.conversation_id != conversation_id) return false;
  it->second.answer = std::move(answer);
  cv_.notify_all();
  return true;
}

void Interactions::BeginTurn(const std::string& conversation_id, const std::string& turn_id,
                             const core::Context& ctx) {
  std::lock_guard lock(mu_);
  // A multimap allows several turns per conversation; the context is stored so that Interrupt can
  // cancel it.
  turns_.emplace(conversation_id, std::make_pair(turn_id, ctx));
}

void Interactions::EndTurn(const std::string& conversation_id, const std::string& turn_id) {
  std::lock_guard lock(mu_);
  auto [first, last] = turns_.equal_range(conversation_id);
  for (auto it = first; it != last; ++it) {
    if (it->second.first == turn_id) {
      // Only the first entry with that turn id is removed, and the method returns at once because
      // the iterator is no longer valid.
      turns_.erase(it);
      return;
    }
  }
}

void Interactions::Interrupt(const std::string& conversation_id, const std::string& turn_id) {
  std::vector<core::Context> stopping;
  {
    std::lock_guard lock(mu_);
    auto [first, last] = turns_.equal_range(conversation_id);
    for (auto it = first; it != last; ++it) {
      if (turn_id.empty() || it->second.first == turn_id) stopping.push_back(it->second.second);
    }
  }
  // Outside the lock: cancelling wakes waiters that take it.
  for (const auto& ctx : stopping) ctx.Cancel();
}

}  // namespace velmdoc::agentservice
