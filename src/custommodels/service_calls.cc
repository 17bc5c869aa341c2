/*
 * Talks to a user's custom model service to list its models and to test one model with a tiny
 * request. Both calls take the service from the config record, build the address with the address
 * helpers, attach credentials for the chosen use and send through Exchange. Exchange caps the
 * response and never follows redirects. Replies are then mapped to this package's error kinds.
 * Discover follows the paged list form up to a page cap and keeps each id once.
 */
#include "custommodels/service_calls.h"

#include <chrono>
#include <nlohmann/json.hpp>
#include <set>

#include "config/model_endpoint.h"
#include "core/gofmt.h"
#include "core/json_parse.h"
#include "core/strings.h"
#include "custommodels/addresses.h"
#include "net/http.h"
#include "net/url.h"

namespace velmdoc::custommodels {
namespace {

using nlohmann::json;

// Caps on the bytes read from each reply and on the number of list pages, so no call reads without
// bound.
constexpr std::int64_t kMaxListBytes = 2 * 1024 * 1024;
constexpr int kMaxListPages = 50;
constexpr std::int64_t kMaxTestBytes = 1024 * 1024;
constexpr std::size_t kMaxErrorBytes = 8192;
// A user-facing message shown when a model rejects the chat protocol; %s is the model id.
constexpr const char* kSeedTranslationText =
    "豆包翻译专用模型 (%s) 为纯机器翻译协议，不支持标准 Chat Completions 协议；PDF 学术翻译与公式"
    "排版需要通用大模型，请改用豆包通用模型（如 doubao-1.5-pro-32k）或火山方舟推理接入点 (ep-xxx)";

// The credentials headers: both protocols' forms for the agent, bearer only otherwise.
void AddCredentials(net::Headers& headers, std::string_view use, const std::string& key) {
  headers.Set("Authorization", "Bearer " + key);
  if (use == "agent") {
    headers.Set("x-api-key", key);
    headers.Set("anthropic-version", "2023-06-01");
  }
}

// A fresh exchange on the platform transport (environment proxies, not the smart transport),
// never following a redirect: the key goes only where the user pointed it.
core::Result<net::Response> Exchange(const core::Context& ctx, net::Request req,
                                     std::int64_t max_bytes) {
  req.follow_redirects = false;
  req.proxy = net::Proxy::FromEnvironment();
  req.max_response_bytes = max_bytes;
  req.cut_at_max = true;
  return net::Client().Do(ctx, std::move(req));
}

std::string ServiceMessage(std::string_view body) {
  // Only the first 8192 bytes are looked at; anything that does not parse to an object yields no
  // message.
  json j = core::ParseExternalJSON(body.substr(0, kMaxErrorBytes));
  if (!j.is_object()) return {};
  auto text = [](const json& v) { return v.is_string() ? v.get<std::string>() : std::string(); };
  // Prefers error.message, then a top-level 'message', then 'msg'; empty or non-string values are
  // passed over.
  if (auto e = j.find("error"); e != j.end() && e->is_object()) {
    if (auto m = e->find("message"); m != e->end() && !text(*m).empty()) return text(*m);
  }
  for (const char* key : {"message", "msg"}) {
    if (auto m = j.find(key); m != j.end() && !text(*m).empty()) return text(*m);
  }
  return {};
}

core::Error TestStatusError(int status, std::string_view body, const std::string& model) {
  const std::string message = ServiceMessage(body);
  const bool unsupported =
      core::AsciiLower(message).find("does not support this api") != std::string::npos;
  // Either sign gets the translation-model advice, whatever the status: the service's own wording,
  // matched in any case, or a model id containing 'seed-translation'.
  if (unsupported || model.find("seed-translation") != std::string::npos) {
    return core::KindErrorf(kErrTestStatus, kSeedTranslationText, model);
  }
  if (!message.empty())
    return core::KindErrorf(kErrTestStatus, "模型服务返回 %d: %s", status, message);
  return core::KindErrorf(kErrTestStatus,
                          "模型服务返回 HTTP %d；请检查 Key、余额、模型 ID 与接口协议", status);
}

bool NonEmptyList(const json& answer, const char* key) {
  auto it = answer.find(key);
  // A missing or null key, or an empty array or object, counts as no answer.
  return it != answer.end() && !it->is_null() && !it->empty();
}

// One page of the model list: an object whose "data" is a list.
core::Result<json> ListPage(const core::Context& ctx, std::string_view use, const std::string& key,
                            std::string url) {
  net::Request req;
  req.url = std::move(url);
  AddCredentials(req.headers, use, key);
  auto resp = Exchange(ctx, std::move(req), kMaxListBytes);
  if (!resp) {
    // An error of kind net::kErrBadRequest is reported as a bad base URL, and any other failure as
    // unreachable.
    if (resp.error().Is(net::kErrBadRequest)) return core::Fail(kErrInvalidBaseURL);
    return core::Fail(kErrListUnreachable);
  }
  // Only 200 is accepted here, unlike the test call, which takes any 2xx.
  if (resp->status != 200) {
    return core::Fail(core::KindErrorf(
        kErrListStatus, "模型列表接口返回 HTTP %d；可手动添加服务商提供的模型 ID", resp->status));
  }
  json answer = core::ParseExternalJSON(resp->body);
  if (!answer.is_object() || !answer.contains("data") || !answer["data"].is_array()) {
    return core::Fail(kErrListInvalid);
  }
  return answer;
}

// Anthropic-style lists come in pages ("has_more", "last_id"; the next asks "after_id"); empty
// when this page is the last.
std::string NextPageURL(const std::string& first, const json& answer) {
  auto more = answer.find("has_more");
  auto last = answer.find("last_id");
  if (more == answer.end() || !more->is_boolean() || !more->get<bool>() || last == answer.end() ||
      !last->is_string() || last->get<std::string>().empty()) {
    return {};
  }
  // Each next page is built from the first URL, so after_id is never repeated: a first URL ending
  // '/v1/models' with last_id 'm-9' gives '/v1/models?after_id=m-9', with the id query-escaped.
  const char joint = first.find('?') == std::string::npos ? '?' : '&';
  return first + joint + "after_id=" + net::QueryEscape(last->get<std::string>());
}

}  // namespace

core::Result<std::vector<std::string>> Discover(const core::Context& ctx, std::string_view use,
                                                const config::Config& record) {
  config::ModelService service = config::CustomModelService(record, use);
  if (service.error) return core::Fail(*service.error);
  if (!service.enabled) return core::Fail(kErrServiceNotChosen);
  const std::string first = TRY(ModelsURL(service.endpoint.BaseURL));

  std::vector<std::string> ids;
  std::set<std::string> seen;
  std::string url = first;
  // Stops after 50 pages even if the service still reports more, keeping the ids gathered so far.
  for (int page = 0; page < kMaxListPages && !url.empty(); ++page) {
    json answer = TRY(ListPage(ctx, use, service.endpoint.APIKey, url));
    for (const auto& item : answer["data"]) {
      if (!item.is_object()) continue;
      auto id = item.find("id");
      if (id == item.end() || !id->is_string()) continue;
      // Ids are trimmed and kept once, in first-seen order; non-object items and items without a
      // string id are skipped.
      std::string trimmed(core::TrimSpace(id->get<std::string>()));
      if (!trimmed.empty() && seen.insert(trimmed).second) ids.push_back(std::move(trimmed));
    }
    url = NextPageURL(first, answer);
  }
  // The call fails only when no page gave a usable id.
  if (ids.empty()) return core::Fail(kErrListEmpty);
  return ids;
}

core::Status TestModelConnection(const core::Context& ctx, std::string_view use,
                                 const config::Config& record) {
  // Unlike Discover, this reads the record through CustomModelEndpoint, whose endpoint supplies
  // the model under test.
  config::ModelService service = config::CustomModelEndpoint(record, use);
  if (service.error) return core::Fail(*service.error);
  if (!service.enabled) return core::Fail(kErrModelNotChosen);
  const std::string& model = service.endpoint.Model;
  net::Request req;
  req.method = "POST";
  req.url = TRY(CompletionURL(service.endpoint.BaseURL, use));
  // The same body is sent for both uses, capped at 16 tokens.
  req.body = json{{"model", model},
                  {"max_tokens", 16},
                  {"messages", json::array({{{"role", "user"}, {"content", "Reply OK."}}})}}
                 .dump();
  req.headers.Set("Content-Type", "application/json");
  AddCredentials(req.headers, use, service.endpoint.APIKey);

  // Bounds this call to 30 seconds on top of ctx.
  core::Context call = core::Context::WithTimeout(ctx, std::chrono::seconds(30));
  auto resp = Exchange(call, std::move(req), kMaxTestBytes);
  if (!resp) {
    if (resp.error().Is(net::kErrBadRequest)) return core::Fail(kErrInvalidBaseURL);
    return core::Fail(kErrTestUnreachable);
  }
  // Any 2xx is success; other statuses go through TestStatusError for a readable reason.
  if (resp->status < 200 || resp->status > 299) {
    return core::Fail(TestStatusError(resp->status, resp->body, model));
  }
  json answer = core::ParseExternalJSON(resp->body);
  if (!answer.is_object()) return core::Fail(kErrTestInvalid);
  // A 2xx body must also look like the protocol's reply: a non-empty 'content' for the agent and
  // 'choices' for translation.
  if (!NonEmptyList(answer, use == "agent" ? "content" : "choices")) {
    return core::Fail(kErrTestProtocol);
  }
  return core::Ok();
}

}  // namespace velmdoc::custommodels
