// The OpenAI Chat Completions protocol: the conversation translated to chat messages with tool
// calls, the streamed deltas assembled back into content blocks.
#include <map>

#include "agentservice/model.h"
#include "agentservice/model_clients.h"
#include "agentservice/model_http.h"
#include "core/gofmt.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// A string is returned as is; for an array, only text blocks are concatenated and the other blocks
// are skipped; anything else yields "".
std::string BlockText(const json& content) {
  if (content.is_string()) return content.get<std::string>();
  std::string out;
  if (!content.is_array()) return out;
  for (const auto& b : content) {
    if (b.value("type", "") == "text") out += b.value("text", "");
  }
  return out;
}

// Each tool_result becomes its own "tool" message as soon as it is met, while text and images
// gather into a single user message appended after the loop, so a turn [text, tool_result] yields
// the tool message first.
void AppendUser(json& out, const json& content) {
  if (content.is_string()) {
    out.push_back({{"role", "user"}, {"content", content}});
    return;
  }
  json parts = json::array();
  for (const auto& b : content) {
    std::string type = b.value("type", "");
    if (type == "tool_result") {
      out.push_back({{"role", "tool"},
                     {"tool_call_id", b.value("tool_use_id", "")},
                     {"content", BlockText(b.value("content", json()))}});
    } else if (type == "text") {
      parts.push_back({{"type", "text"}, {"text", b.value("text", "")}});
    } else if (type == "image" && b.contains("source")) {
      const json& src = b["source"];
      // Rebuilds the image as a data URL: media_type "image/png" with data "AAA" gives
      // "data:image/png;base64,AAA".
      std::string url = "data:" + src.value("media_type", "") + ";base64," + src.value("data", "");
      parts.push_back({{"type", "image_url"}, {"image_url", {{"url", url}}}});
    }
  }
  // A turn holding only tool results adds no user message.
  if (!parts.empty()) out.push_back({{"role", "user"}, {"content", parts}});
}

void AppendAssistant(json& out, const json& content) {
  // Thinking blocks have no place in the chat form and are dropped; text blocks are joined into
  // one content string.
  json msg = {{"role", "assistant"}, {"content", BlockText(content)}};
  json calls = json::array();
  if (content.is_array()) {
    for (const auto& b : content) {
      if (b.value("type", "") != "tool_use") continue;
      calls.push_back({{"id", b.value("id", "")},
                       {"type", "function"},
                       {"function",
                        {{"name", b.value("name", "")},
                         {"arguments", b.value("input", json::object()).dump()}}}});
    }
  }
  if (!calls.empty()) msg["tool_calls"] = calls;
  out.push_back(std::move(msg));
}

json ChatMessages(const ModelCall& call) {
  // The system message always comes first, even when the system text is empty.
  json out = json::array({{{"role", "system"}, {"content", call.system}}});
  for (const auto& m : call.messages) {
    // Any role other than assistant is treated as a user turn.
    if (m.value("role", "") == "assistant") {
      AppendAssistant(out, m["content"]);
    } else {
      AppendUser(out, m["content"]);
    }
  }
  return out;
}

// Gathers the fragments of one streamed tool call.
struct PendingCall {
  std::string id;
  std::string name;
  std::string arguments;
};

// Deltas of one streamed completion, assembled.
class ChatAssembly {
 public:
  explicit ChatAssembly(const StreamSink& sink) : sink_(sink) {}

  core::Status Event(std::string_view data) {
    // The end marker is not JSON, so it is checked before parsing.
    if (data == "[DONE]") {
      done_ = true;
      return core::Ok();
    }
    json e = json::parse(data, nullptr, false);
    if (!e.is_object()) return core::Fail(kErrModelStream);
    if (e.contains("error")) {
      std::string msg = e["error"].is_object() ? e["error"].value("message", "") : "";
      return core::Fail(core::KindErrorf(kErrModelStatus, "模型服务返回错误: %s", msg));
    }
    // Usage is read before the choices check because it can come in a chunk whose choices are
    // empty.
    if (auto u = e.find("usage"); u != e.end() && u->is_object()) {
      // Counts overwrite the earlier ones; a missing key keeps the current value.
      reply_.input_tokens = u->value("prompt_tokens", reply_.input_tokens);
      reply_.output_tokens = u->value("completion_tokens", reply_.output_tokens);
      if (sink_.usage) sink_.usage(reply_.input_tokens, reply_.output_tokens);
    }
    if (!e.contains("choices") || !e["choices"].is_array() || e["choices"].empty()) {
      return core::Ok();
    }
    // Only the first choice is used.
    const json& choice = e["choices"][0];
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
      finish_ = choice["finish_reason"].get<std::string>();
    }
    if (choice.contains("delta") && choice["delta"].is_object()) return Delta(choice["delta"]);
    return core::Ok();
  }

  core::Result<ModelReply> Finish() {
    // Either the end marker or a finish_reason is enough to accept the stream.
    if (!done_ && finish_.empty()) return core::Fail(kErrModelStream);
    // Blocks always come out as thinking, then text, then tool calls in index order, however they
    // were interleaved in the stream.
    if (!thinking_.empty())
      reply_.content.push_back({{"type", "thinking"}, {"thinking", thinking_}});
    if (!text_.empty()) reply_.content.push_back({{"type", "text"}, {"text", text_}});
    for (auto& [index, c] : calls_) {
      // Empty arguments read as {}; anything that does not parse to an object fails the reply.
      json input = c.arguments.empty() ? json::object() : json::parse(c.arguments, nullptr, false);
      if (!input.is_object()) return core::Fail(kErrMalformedToolInput);
      reply_.content.push_back(
          {{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", std::move(input)}});
    }
    reply_.stop_reason =
        calls_.empty() ? (finish_ == "length" ? "max_tokens" : "end_turn") : "tool_use";
    return std::move(reply_);
  }

 private:
  core::Status Delta(const json& d) {
    // Both keys are checked, so a delta carrying both has both appended.
    for (const char* key : {"reasoning_content", "reasoning"}) {
      if (d.contains(key) && d[key].is_string()) {
        std::string t = d[key].get<std::string>();
        thinking_ += t;
        if (sink_.thinking) sink_.thinking(t);
      }
    }
    if (d.contains("content") && d["content"].is_string()) {
      std::string t = d["content"].get<std::string>();
      text_ += t;
      // Empty pieces are not passed to the sink.
      if (sink_.text && !t.empty()) sink_.text(t);
    }
    if (!d.contains("tool_calls") || !d["tool_calls"].is_array()) return core::Ok();
    for (const auto& tc : d["tool_calls"]) {
      // Calls are matched by index, because later fragments usually carry only the index and more
      // argument text; a missing index counts as 0.
      int index = tc.value("index", 0);
      PendingCall& c = calls_[index];
      // Read before the id is updated, so tool_start fires once, on the fragment where the id
      // first appears, with the name gathered up to then.
      bool started = !c.id.empty();
      if (tc.contains("id") && tc["id"].is_string()) c.id = tc["id"].get<std::string>();
      const json fn = tc.value("function", json::object());
      // The name is appended, so a name split across fragments is joined.
      if (fn.contains("name") && fn["name"].is_string()) c.name += fn["name"].get<std::string>();
      if (!started && !c.id.empty() && sink_.tool_start) sink_.tool_start(c.id, c.name);
      if (fn.contains("arguments") && fn["arguments"].is_string()) {
        c.arguments += fn["arguments"].get<std::string>();
        // tool_input gets all the argument text gathered so far; the id is empty if arguments
        // arrive before it.
        if (sink_.tool_input) sink_.tool_input(c.id, c.arguments);
      }
    }
    return core::Ok();
  }

  const StreamSink& sink_;
  ModelReply reply_;
  std::string text_;
  std::string thinking_;
  // A map keeps the calls in index order for Finish.
  std::map<int, PendingCall> calls_;
  std::string finish_;
  bool done_ = false;
};

class OpenAIClient : public ModelClient {
 public:
  explicit OpenAIClient(const Settings& s) : base_(s.model_base_url), key_(s.model_api_key) {}

  core::Result<ModelReply> Complete(const core::Context& ctx, const ModelCall& call,
                                    const StreamSink& sink) override {
    json tools = json::array();
    for (const auto& t : call.tools) {
      tools.push_back(
          {{"type", "function"},
           {"function",
            {{"name", t.name}, {"description", t.description}, {"parameters", t.input_schema}}}});
    }
    json body = {{"model", call.model},
                 {"max_tokens", call.max_tokens},
                 {"messages", ChatMessages(call)},
                 {"stream", true},
                 {"stream_options", {{"include_usage", true}}}};
    if (!tools.empty()) body["tools"] = tools;
    net::Headers headers{{"Authorization", "Bearer " + key_}};
    ChatAssembly assembly(sink);
    return StreamReply(ctx, VersionedURL(base_, "chat/completions"), headers, body.dump(),
                       assembly);
  }

 private:
  std::string base_;
  std::string key_;
};

}  // namespace

std::unique_ptr<ModelClient> NewOpenAIClient(const Settings& settings) {
  return std::make_unique<OpenAIClient>(settings);
}

}  // namespace velmdoc::agentservice
