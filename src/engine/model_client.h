// One chat-completions exchange with an OpenAI-compatible model service.
#pragma once

#include <chrono>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "net/http.h"

namespace velmdoc::engine {

struct ModelEndpoint {
  std::string base_url;  // e.g. "https://api.example.com/v1"; "/chat/completions" is appended
  std::string api_key;
  std::string model;
};

// The assistant's message text. Failures carry the engine's model error kinds (auth, rate
// limit, server, timeout, unreachable, reply) or kErrCancelled when `ctx` ended.
core::Result<std::string> ChatComplete(const core::Context& ctx, const net::Client& client,
                                       const ModelEndpoint& endpoint, const std::string& system,
                                       const std::string& user, std::chrono::seconds timeout);

// Whether trying the same request again may succeed.
bool IsTransientModelError(const core::Error& err);

}  // namespace velmdoc::engine
