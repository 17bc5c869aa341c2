/*
 * Turns each decoded JSON line of codex or claude streaming output into zero or more uniform
 * events: session, text_delta, thinking_delta, tool_start, tool_result and usage. Normaliser keeps
 * state across lines: whether answer text was emitted, whether a final line arrived, the latest
 * failure message, and which codex tool ids have already started. The helpers treat a field of the
 * wrong type like a missing one, so malformed lines give fewer events rather than errors.
 */
#include "cliagent/normalise.h"

#include <cmath>
#include <limits>
#include <optional>

namespace velmdoc::cliagent {
namespace {

using nlohmann::json;

// A JSON string of at least one character under `key`.
std::optional<std::string> NonEmptyText(const json& j, const char* key) {
  if (!j.is_object()) return std::nullopt;
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  const auto& s = it->get_ref<const std::string&>();
  if (s.empty()) return std::nullopt;
  return s;
}

// The fallback covers a missing key, a non-string value and an empty string alike.
std::string TextOr(const json& j, const char* key, std::string fallback) {
  return NonEmptyText(j, key).value_or(std::move(fallback));
}

const json* Member(const json& j, const char* key) {
  if (!j.is_object()) return nullptr;
  auto it = j.find(key);
  // The pointer refers into j and is valid only while j lives.
  return it == j.end() ? nullptr : &*it;
}

// A JSON number truncated toward zero; 0 when missing or not a number.
long long Count(const json& j, const char* key) {
  const json* v = Member(j, key);
  if (v == nullptr || !v->is_number()) return 0;
  // A float is truncated toward zero, so 12.9 gives 12 and -3.7 gives -3.
  if (v->is_number_integer()) return v->get<long long>();
  double d = std::trunc(v->get<double>());
  if (!std::isfinite(d)) return 0;
  // LLONG_MAX is not exactly representable as a double and rounds up to 2^63, so d >= kMax catches
  // every value the cast below could not hold; NaN and infinity already gave 0.
  constexpr double kMax = static_cast<double>(std::numeric_limits<long long>::max());
  if (d >= kMax) return std::numeric_limits<long long>::max();
  if (d <= -kMax) return std::numeric_limits<long long>::min();
  return static_cast<long long>(d);
}

// Missing or non-numeric token counts become 0.
json Usage(const json& usage) {
  return {{"type", "usage"},
          {"inputTokens", Count(usage, "input_tokens")},
          {"outputTokens", Count(usage, "output_tokens")}};
}

// Only a real JSON true counts; the string "true" or the number 1 does not.
bool IsTrue(const json& j, const char* key) {
  const json* v = Member(j, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

json ValueOrNull(const json& j, const char* key) {
  const json* v = Member(j, key);
  return v == nullptr ? json(nullptr) : *v;
}

// How a codex tool item is shown: its name, its input and, once completed, its result.
struct CodexTool {
  std::string name;
  json input;
  json content;
  bool is_error = false;
};

// A "failed" status marks an error for every kind. For a command, a non-zero integer exit code
// also does, while a missing or non-integer exit code does not. An MCP call is named
// "server/tool", defaulting to "mcp/tool"; if its error is not null, the content is the error's
// message text, which is empty when the error is not an object with a message. Unknown item types
// give nullopt and are ignored.
std::optional<CodexTool> DescribeCodexTool(const std::string& type, const json& item) {
  const bool failed = TextOr(item, "status", "") == "failed";
  if (type == "command_execution") {
    const json* code = Member(item, "exit_code");
    bool nonzero = code != nullptr && code->is_number_integer() && code->get<long long>() != 0;
    return CodexTool{"command",
                     {{"command", ValueOrNull(item, "command")}},
                     TextOr(item, "aggregated_output", ""),
                     failed || nonzero};
  }
  if (type == "mcp_tool_call") {
    const json* error = Member(item, "error");
    bool has_error = error != nullptr && !error->is_null();
    return CodexTool{TextOr(item, "server", "mcp") + "/" + TextOr(item, "tool", "tool"),
                     ValueOrNull(item, "arguments"),
                     has_error ? json(TextOr(*error, "message", "")) : ValueOrNull(item, "result"),
                     failed || has_error};
  }
  if (type == "file_change") {
    return CodexTool{"file_change",
                     {{"changes", ValueOrNull(item, "changes")}},
                     ValueOrNull(item, "changes"),
                     failed};
  }
  if (type == "web_search") {
    return CodexTool{"web_search", {{"query", ValueOrNull(item, "query")}}, "", failed};
  }
  return std::nullopt;
}

}  // namespace

std::vector<json> Normaliser::Line(const json& line) {
  std::vector<json> out;
  if (!line.is_object()) return out;
  if (runtime_ == Runtime::kCodex) {
    Codex(line, out);
  } else {
    Claude(line, out);
  }
  return out;
}

void Normaliser::Text(const std::string& type, const std::string& text, std::vector<json>& out) {
  // Only text_delta sets text_seen_, and ClaudeResult relies on it; thinking text does not.
  if (type == "text_delta") text_seen_ = true;
  out.push_back({{"type", type}, {"text", text}});
}

void Normaliser::Codex(const json& line, std::vector<json>& out) {
  const std::string type = TextOr(line, "type", "");
  if (type == "thread.started") {
    if (auto id = NonEmptyText(line, "thread_id")) {
      out.push_back({{"type", "session"}, {"sessionId", *id}});
    }
  } else if (type == "turn.completed") {
    // Both turn.completed and turn.failed mark the final line; a bare "error" line only records
    // the message, and a later one replaces it.
    final_seen_ = true;
    if (const json* usage = Member(line, "usage"); usage != nullptr && usage->is_object()) {
      out.push_back(Usage(*usage));
    }
  } else if (type == "turn.failed") {
    final_seen_ = true;
    const json* error = Member(line, "error");
    // A missing error, or one that is not an object with a message, gives "turn failed".
    failure_ = error != nullptr ? TextOr(*error, "message", "turn failed") : "turn failed";
  } else if (type == "error") {
    if (auto message = NonEmptyText(line, "message")) failure_ = *message;
  } else if (type == "item.started" || type == "item.updated" || type == "item.completed") {
    const json* item = Member(line, "item");
    if (item != nullptr && item->is_object()) CodexItem(type, *item, out);
  }
}

void Normaliser::CodexItem(const std::string& event, const json& item, std::vector<json>& out) {
  const std::string type = TextOr(item, "type", "");
  const bool completed = event == "item.completed";
  // Message and reasoning text is emitted only on completion, as the whole text, so started and
  // updated events cannot duplicate it.
  if (type == "agent_message" || type == "reasoning") {
    auto text = NonEmptyText(item, "text");
    if (completed && text)
      Text(type == "agent_message" ? "text_delta" : "thinking_delta", *text, out);
    return;
  }
  auto tool = DescribeCodexTool(type, item);
  if (!tool) return;
  const std::string id = TextOr(item, "id", "tool");
  // tool_start goes out on the first event seen for an id. For example, started "c1" gives
  // tool_start, updated "c1" gives nothing, and completed "c1" gives tool_result. If only
  // completed arrives, both events come out together in that order.
  if (tools_started_.insert(id).second) {
    out.push_back(
        {{"type", "tool_start"}, {"toolId", id}, {"name", tool->name}, {"input", tool->input}});
  }
  if (completed) {
    out.push_back({{"type", "tool_result"},
                   {"toolId", id},
                   {"content", tool->content},
                   {"isError", tool->is_error}});
  }
}

void Normaliser::Claude(const json& line, std::vector<json>& out) {
  const std::string type = TextOr(line, "type", "");
  // Any system line that carries a session_id gives a session event, whatever its subtype.
  if (type == "system") {
    if (auto id = NonEmptyText(line, "session_id")) {
      out.push_back({{"type", "session"}, {"sessionId", *id}});
    }
    return;
  }
  if (type == "result") {
    ClaudeResult(line, out);
    return;
  }
  if (type != "assistant" && type != "user") return;
  const json* message = Member(line, "message");
  const json* content = message != nullptr ? Member(*message, "content") : nullptr;
  if (content == nullptr || !content->is_array()) return;
  // An answer the CLI made up from a failed API call carries "error": its text is the failure.
  const bool api_error = NonEmptyText(line, "error").has_value();
  for (const json& block : *content) {
    if (!block.is_object()) continue;
    const std::string kind = TextOr(block, "type", "");
    // User lines carry tool output back, so only their tool_result blocks are used; other block
    // kinds are skipped.
    if (type == "user") {
      if (kind != "tool_result") continue;
      out.push_back({{"type", "tool_result"},
                     {"toolId", TextOr(block, "tool_use_id", "tool")},
                     {"content", ValueOrNull(block, "content")},
                     {"isError", IsTrue(block, "is_error")}});
    } else if (kind == "thinking") {
      if (auto text = NonEmptyText(block, "thinking")) Text("thinking_delta", *text, out);
    } else if (kind == "text") {
      auto text = NonEmptyText(block, "text");
      // When the line is an API error, the text becomes the failure instead of answer text; with
      // several text blocks, the last one wins.
      if (text && api_error) failure_ = *text;
      if (text && !api_error) Text("text_delta", *text, out);
    } else if (kind == "tool_use") {
      out.push_back({{"type", "tool_start"},
                     {"toolId", TextOr(block, "id", "tool")},
                     {"name", TextOr(block, "name", "tool")},
                     {"input", ValueOrNull(block, "input")}});
    }
  }
}

void Normaliser::ClaudeResult(const json& line, std::vector<json>& out) {
  // The final line is marked even when it is an error.
  final_seen_ = true;
  auto result = NonEmptyText(line, "result");
  if (IsTrue(line, "is_error")) {
    // The failure text falls back from result to subtype to "error", and an error result emits no
    // usage event.
    failure_ = result.value_or(TextOr(line, "subtype", "error"));
    return;
  }
  // The result repeats the last answer text; it is the answer only when none was streamed.
  if (result && !text_seen_) Text("text_delta", *result, out);
  if (const json* usage = Member(line, "usage"); usage != nullptr && usage->is_object()) {
    out.push_back(Usage(*usage));
  }
}

}  // namespace velmdoc::cliagent
