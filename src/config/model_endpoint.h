// Custom model services for the two uses "agent" and "translation".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "core/error.h"

namespace velmdoc::config {

inline constexpr core::ErrorKind kErrUnknownModelUse{"未知模型用途"};
inline constexpr core::ErrorKind kErrInvalidModelURL{
    "请输入有效的模型 API 地址，不要包含凭据、查询参数或片段"};
inline constexpr core::ErrorKind kErrModelURLNotHTTPS{
    "模型 API 必须使用 HTTPS；本机服务可使用 HTTP"};
inline constexpr core::ErrorKind kErrMissingModelAPIKey{"请填写自己的模型 API Key"};
inline constexpr core::ErrorKind kErrInvalidModelAPIKey{"API Key 格式不正确"};
inline constexpr core::ErrorKind kErrNoModel{"请添加模型并选择默认模型"};
inline constexpr core::ErrorKind kErrModelNotInList{"所选模型不在自定义模型列表中，请重新选择"};

// A resolved custom service.
struct ModelEndpoint {
  std::string BaseURL;  // white space and trailing "/" removed
  std::string APIKey;   // white space removed
  std::string Model;

  friend bool operator==(const ModelEndpoint&, const ModelEndpoint&) = default;
};

// The outcome of resolving a use's custom service. `enabled` is false (and the endpoint empty)
// while the use's custom flag is off. On a validation failure `enabled` is true, `error` is set
// and `endpoint` holds the values trimmed so far; callers act on `error` only.
struct ModelService {
  ModelEndpoint endpoint;
  bool enabled = false;
  std::optional<core::Error> error;
};

// The use's model IDs: trimmed, non-empty, distinct, first order kept; the default model stands
// in for an empty list. Empty for an unknown use.
std::vector<std::string> CustomModels(const Config& cfg, std::string_view use);

// Resolution that requires a usable model (the default, else the first of CustomModels).
ModelService CustomModelEndpoint(const Config& cfg, std::string_view use);

// Resolution without the model rules; the endpoint's model is the trimmed default, maybe empty.
ModelService CustomModelService(const Config& cfg, std::string_view use);

// The wire protocols the agent's custom service may speak.
inline constexpr std::string_view kAgentProtocolAnthropic = "anthropic";  // Messages
inline constexpr std::string_view kAgentProtocolOpenAI = "openai";        // Chat Completions

// "openai" for that value in any case and spacing, else "anthropic" (also for records saved
// before the field existed).
std::string NormalizeAgentProtocol(std::string_view protocol);

// Each use's list becomes CustomModels(use); each default model is trimmed and, when empty,
// becomes the first list entry; the agent's protocol is normalised.
Config NormalizeModelSettings(Config cfg);

}  // namespace velmdoc::config
