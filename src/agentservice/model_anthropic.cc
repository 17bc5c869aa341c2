// The Anthropic Messages protocol: streamed content blocks with their deltas.
#include <algorithm>
#include <map>

#include "agentservice/model.h"
#include "agentservice/model_clients.h"
#include "agentservice/model_http.h"
#include "core/gofmt.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// The blocks of one streamed message, assembled from their deltas.
class MessageAssembly {
 public:
  // The sink is held by reference and must outlive the assembly; Complete keeps both inside one
  // call.
  explicit MessageAssembly(const StreamSink& sink) : sink_(sink) {}

  // Called once per server-sent event's data; event types not matched here fall through and are
  // accepted.
  core::Status Event(std::string_view data) {
    json e = json::parse(data, nullptr, false);
    if (!e.is_object()) return core::Fail(kErrModelStream);
    std::string type = e.value("type", "");
    // message_start carries the first usage counts, inside the message object.
    if (type == "message_start") return Usage(e["message"].value("usage", json::object()));
    if (type == "content_block_start") return Start(e.value("index", 0), e["content_block"]);
    if (type == "content_block_delta") return Delta(e.value("index", 0), e["delta"]);
    if (type == "content_block_stop") return Stop(e.value("index", 0));
    if (type == "message_delta") {
      if (e.contains("delta") && e["delta"].is_object())
        reply_.stop_reason = e["delta"].value("stop_reason", reply_.stop_reason);
      return Usage(e.value("usage", json::object()));
    }
    // Only message_stop sets finished_, and Finish refuses a stream that never sent it.
    if (type == "message_stop") finished_ = true;
    if (type == "error") {
      std::string msg = e.contains("error") ? e["error"].value("message", "") : "";
      // The error text has no "HTTP " of its own, so ModelErrorStatus reads 0 for it unless the
      // service's message contains one.
      return core::Fail(core::KindErrorf(kErrModelStatus, "模型服务返回错误: %s", msg));
    }
    return core::Ok();
  }

  core::Result<ModelReply> Finish() {
    if (!finished_) return core::Fail(kErrModelStream);
    // blocks_ is keyed by index, so the content comes out in index order whatever order the blocks
    // arrived in.
    for (auto& [index, block] : blocks_) reply_.content.push_back(std::move(block));
    return std::move(reply_);
  }

 private:
  core::Status Usage(const json& usage) {
    if (!usage.is_object()) return core::Ok();
    // Keeping the larger value stops a later event that omits a count (read as 0) from wiping the
    // earlier one: input 120 from message_start survives a message_delta carrying only
    // output_tokens 57.
    reply_.input_tokens =
        std::max<std::int64_t>(reply_.input_tokens, usage.value("input_tokens", 0));
    reply_.output_tokens =
        std::max<std::int64_t>(reply_.output_tokens, usage.value("output_tokens", 0));
    if (sink_.usage) sink_.usage(reply_.input_tokens, reply_.output_tokens);
    return core::Ok();
  }

  core::Status Start(int index, const json& block) {
    if (!block.is_object()) return core::Fail(kErrModelStream);
    json b = block;
    if (b.value("type", "") == "tool_use") {
      // The real input arrives as JSON text in input_json_delta events and is parsed at Stop;
      // until then the input is an empty object.
      b["input"] = json::object();
      // Creates an empty entry, which marks this index as a tool block for Stop even if no input
      // delta follows.
      partial_[index];
      if (sink_.tool_start) sink_.tool_start(b.value("id", ""), b.value("name", ""));
    }
    blocks_[index] = std::move(b);
    return core::Ok();
  }

  core::Status Delta(int index, const json& delta) {
    auto it = blocks_.find(index);
    // A delta for an index never started is a stream error.
    if (it == blocks_.end() || !delta.is_object()) return core::Fail(kErrModelStream);
    json& b = it->second;
    std::string type = delta.value("type", "");
    if (type == "text_delta") {
      std::string t = delta.value("text", "");
      b["text"] = b.value("text", "") + t;
      if (sink_.text) sink_.text(t);
    } else if (type == "thinking_delta") {
      std::string t = delta.value("thinking", "");
      b["thinking"] = b.value("thinking", "") + t;
      if (sink_.thinking) sink_.thinking(t);
    } else if (type == "signature_delta") {
      b["signature"] = b.value("signature", "") + delta.value("signature", "");
    } else if (type == "input_json_delta") {
      std::string part = delta.value("partial_json", "");
      partial_[index] += part;
      // tool_input gets all the text gathered so far for this call, not just the new piece.
      if (sink_.tool_input) sink_.tool_input(b.value("id", ""), partial_[index]);
    }
    return core::Ok();
  }

  core::Status Stop(int index) {
    auto it = partial_.find(index);
    if (it == partial_.end()) return core::Ok();
    // An empty partial leaves the input as {}, a tool call with no arguments.
    if (!it->second.empty()) {
      json input = json::parse(it->second, nullptr, false);
      // Text that is not a JSON object, such as "[1]" or a cut-off "{\"a\":", fails the whole
      // reply.
      if (!input.is_object()) return core::Fail(kErrMalformedToolInput);
      blocks_[index]["input"] = std::move(input);
    }
    partial_.erase(it);
    return core::Ok();
  }

  const StreamSink& sink_;
  ModelReply reply_;
  std::map<int, json> blocks_;
  std::map<int, std::string> partial_;
  bool finished_ = false;
};

class AnthropicClient : public ModelClient {
 public:
  explicit AnthropicClient(const Settings& s) : base_(s.model_base_url), key_(s.model_api_key) {}

  core::Result<ModelReply> Complete(const core::Context& ctx, const ModelCall& call,
                                    const StreamSink& sink) override {
    json tools = json::array();
    for (const auto& t : call.tools) {
      tools.push_back(
          {{"name", t.name}, {"description", t.description}, {"input_schema", t.input_schema}});
    }
    json body = {{"model", call.model},
                 {"max_tokens", call.max_tokens},
                 {"system", call.system},
                 {"messages", call.messages},
                 {"stream", true}};
    if (!tools.empty()) body["tools"] = tools;
    // The key is sent both as x-api-key and as a bearer token.
    net::Headers headers{{"x-api-key", key_},
                         {"Authorization", "Bearer " + key_},
                         {"anthropic-version", "2023-06-01"}};
    MessageAssembly assembly(sink);
    // StreamReply feeds every event's data to the assembly, then returns its Finish().
    return StreamReply(ctx, VersionedURL(base_, "messages"), headers, body.dump(), assembly);
  }

 private:
  std::string base_;
  std::string key_;
};

}  // namespace

std::unique_ptr<ModelClient> NewAnthropicClient(const Settings& settings) {
  return std::make_unique<AnthropicClient>(settings);
}

}  // namespace velmdoc::agentservice
