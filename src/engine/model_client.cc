/*
 * Sends one chat-completion request to a model endpoint and turns each kind of failure into an
 * engine error kind. ChatComplete builds a JSON body with a system and a user message at
 * temperature 0. It posts the body to the endpoint's base URL plus "/chat/completions" and returns
 * the content of the first choice's message. Transport failures become cancelled, timeout or
 * unreachable errors, and statuses other than 200 go through StatusError. IsTransientModelError
 * picks out the kinds a caller may treat as passing.
 */
#include "engine/model_client.h"

#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/strings.h"
#include "engine/errors.h"

namespace velmdoc::engine {
namespace {

using nlohmann::json;

// 8 << 20 bytes is 8 MiB, the largest reply body the client is asked to accept.
constexpr std::int64_t kMaxReplyBytes = 8 << 20;

core::Error StatusError(int status, const std::string& body) {
  // Only the first 200 bytes of the reply body go into the message, so a long error page stays
  // short in the log.
  std::string detail = body.substr(0, 200);
  // Auth failures and rate limits get their own kinds without the body; every other status, 500 or
  // 404 alike, becomes a server error that carries the status and the body excerpt.
  if (status == 401 || status == 403) return core::Error(kErrModelAuth);
  if (status == 429) return core::Error(kErrModelRateLimited);
  return core::KindErrorf(kErrModelServer, "%s（状态 %d：%s）", kErrModelServer.text, status,
                          detail);
}

}  // namespace

// Auth errors, cancellation and anything else not listed count as lasting.
bool IsTransientModelError(const core::Error& err) {
  return err.Is(kErrModelRateLimited) || err.Is(kErrModelServer) || err.Is(kErrModelTimeout) ||
         err.Is(kErrModelReply) || err.Is(kErrModelUnreachable);
}

core::Result<std::string> ChatComplete(const core::Context& ctx, const net::Client& client,
                                       const ModelEndpoint& endpoint, const std::string& system,
                                       const std::string& user, std::chrono::seconds timeout) {
  json body = {
      {"model", endpoint.model},
      {"temperature", 0},
      {"messages",
       {{{"role", "system"}, {"content", system}}, {{"role", "user"}, {"content", user}}}}};
  net::Request req;
  req.method = "POST";
  // Surrounding spaces and a trailing slash are trimmed from the base URL, so a base ending in "/"
  // does not produce a double slash before "chat/completions".
  req.url = std::string(core::TrimRightChar(core::TrimSpace(endpoint.base_url), '/')) +
            "/chat/completions";
  req.headers.Set("Content-Type", "application/json");
  // With an empty key the request carries no Authorization header at all.
  if (!endpoint.api_key.empty()) req.headers.Set("Authorization", "Bearer " + endpoint.api_key);
  // The replace handler swaps invalid UTF-8 in the prompts for replacement characters, where dump
  // would otherwise throw.
  req.body = body.dump(-1, ' ', false, json::error_handler_t::replace);
  req.timeout = timeout;
  req.max_response_bytes = kMaxReplyBytes;
  auto res = client.Do(ctx, std::move(req));
  if (!res) {
    // Cancellation is checked first, so a request cut short by the context reports cancelled
    // rather than a transport error.
    if (ctx.IsDone()) return core::Fail(core::Error(kErrCancelled));
    if (res.error().Is(net::kErrTimeout) || res.error().Is(core::kErrDeadlineExceeded)) {
      return core::Fail(core::Error(kErrModelTimeout));
    }
    return core::Fail(core::KindErrorf(kErrModelUnreachable, "%s（%s）", kErrModelUnreachable.text,
                                       res.error().text()));
  }
  if (res->status != 200) return core::Fail(StatusError(res->status, res->body));
  // Parsing without exceptions yields a discarded value on malformed JSON, which fails is_object
  // below and becomes a reply error.
  json reply = json::parse(res->body, nullptr, false);
  if (!reply.is_object() || !reply["choices"].is_array() || reply["choices"].empty()) {
    return core::Fail(core::Error(kErrModelReply));
  }
  // Only the first choice is read; a missing message or content comes back as null and is rejected
  // as a reply error.
  const json& message = reply["choices"][0]["message"];
  if (!message.is_object() || !message["content"].is_string()) {
    return core::Fail(core::Error(kErrModelReply));
  }
  return message["content"].get<std::string>();
}

}  // namespace velmdoc::engine
