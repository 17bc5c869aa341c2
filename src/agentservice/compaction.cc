/*
 * Shrinks a conversation history by asking the model for a summary. On success, the whole history
 * is replaced by a user and assistant pair holding it. When the reply fails or has no text, the
 * history is cut to its latest exchanges through RecentExchanges.
 */
#include "agentservice/compaction.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

constexpr std::size_t kKeptOnFailure = 6;

// Content that is not an array, such as plain text, counts as the start of an exchange.
bool StartsExchange(const json& message) {
  if (message.value("role", "") != "user") return false;
  const json content = message.value("content", json());
  if (!content.is_array()) return true;
  for (const auto& b : content) {
    if (b.value("type", "") == "tool_result") return false;
  }
  return true;
}

}  // namespace

json RecentExchanges(const json& history, std::size_t keep) {
  // For example, with 10 messages and keep 6, start is 4. It then moves past assistant and
  // tool-result messages, so the result can be shorter than keep, or empty.
  std::size_t start = history.size() > keep ? history.size() - keep : 0;
  while (start < history.size() && !StartsExchange(history[start])) ++start;
  json out = json::array();
  for (std::size_t i = start; i < history.size(); ++i) out.push_back(history[i]);
  return out;
}

json CompactHistory(const core::Context& ctx, ModelClient& model, const std::string& model_id,
                    const json& history) {
  ModelCall call;
  call.model = model_id;
  call.system =
      "Summarise the conversation below so that it can be continued without it: the user's "
      "goals, the facts found with their files and pages, decisions, and open questions.";
  call.messages = history;
  call.messages.push_back(
      {{"role", "user"},
       {"content", json::array({{{"type", "text"}, {"text", "Write the summary now."}}})}});
  call.max_tokens = 2048;
  // An empty sink is passed. A failed call leaves summary empty.
  auto reply = model.Complete(ctx, call, StreamSink{});
  std::string summary;
  if (reply) {
    for (const auto& b : reply->content) {
      if (b.value("type", "") == "text") summary += b.value("text", "");
    }
  }
  if (summary.empty()) return RecentExchanges(history, kKeptOnFailure);
  // The summary sits in a user message answered by the assistant, so the new history ends on an
  // assistant turn.
  return json::array(
      {{{"role", "user"},
        {"content", json::array({{{"type", "text"},
                                  {"text", "Summary of the conversation so far:\n" + summary}}})}},
       {{"role", "assistant"},
        {"content",
         json::array({{{"type", "text"}, {"text", "Understood; I will continue from it."}}})}}});
}

}  // namespace velmdoc::agentservice
