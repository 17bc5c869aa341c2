// Streaming calls to the model service, in the Anthropic Messages or the OpenAI Chat
// Completions protocol. The conversation is kept in the Anthropic form (messages of content
// blocks: text, thinking, tool_use, tool_result, image); the OpenAI client translates it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "agentservice/settings.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::agentservice {

// The service answered a status other than 2xx (the text names the status and its message).
inline constexpr core::ErrorKind kErrModelStatus{"model service returned an error"};
// A tool call whose arguments are not a JSON object.
inline constexpr core::ErrorKind kErrMalformedToolInput{"model returned malformed tool input"};
// The stream ended without a finished message, or carried something unreadable.
inline constexpr core::ErrorKind kErrModelStream{"model stream is malformed"};

struct ToolSpec {
  std::string name;
  std::string description;
  nlohmann::json input_schema;
};

struct ModelCall {
  std::string model;
  std::string system;
  nlohmann::json messages = nlohmann::json::array();
  std::vector<ToolSpec> tools;
  int max_tokens = 4096;
};

// Told what arrives, as it arrives.
struct StreamSink {
  std::function<void(std::string_view)> text;
  std::function<void(std::string_view)> thinking;
  std::function<void(const std::string& id, const std::string& name)> tool_start;
  std::function<void(const std::string& id, std::string_view partial_json)> tool_input;
  std::function<void(std::int64_t input_tokens, std::int64_t output_tokens)> usage;
};

struct ModelReply {
  nlohmann::json content = nlohmann::json::array();  // the assistant's content blocks
  std::string stop_reason;
  std::int64_t input_tokens = 0;
  std::int64_t output_tokens = 0;
};

class ModelClient {
 public:
  virtual ~ModelClient() = default;
  virtual core::Result<ModelReply> Complete(const core::Context& ctx, const ModelCall& call,
                                            const StreamSink& sink) = 0;
};

std::unique_ptr<ModelClient> NewModelClient(const Settings& settings);

// The status of a kErrModelStatus error, else 0.
int ModelErrorStatus(const core::Error& err);
// Rate limits, overload, server errors and failed connections are worth another try.
bool RetryableModelError(const core::Error& err);

// "<base>/v1/<suffix>", or "<base>/<suffix>" when the base already ends in a version segment.
std::string VersionedURL(std::string_view base, std::string_view suffix);

}  // namespace velmdoc::agentservice
