/*
 * Chooses the protocol client from the settings, reads the HTTP status back out of a
 * kErrModelStatus error's text to decide whether a failure is worth retrying, and builds versioned
 * endpoint URLs.
 */
#include "agentservice/model.h"

#include <cstdlib>

#include "agentservice/model_clients.h"
#include "net/http.h"

namespace velmdoc::agentservice {

std::unique_ptr<ModelClient> NewModelClient(const Settings& settings) {
  // Any protocol other than kOpenAIChat gets the Anthropic client.
  if (settings.protocol == ModelProtocol::kOpenAIChat) return NewOpenAIClient(settings);
  return NewAnthropicClient(settings);
}

int ModelErrorStatus(const core::Error& err) {
  if (!err.Is(kErrModelStatus)) return 0;
  const std::string& text = err.text();
  std::size_t at = text.find("HTTP ");
  // atoi reads the digits after "HTTP " and stops at the colon, so "... HTTP 503: overloaded"
  // gives 503.
  return at == std::string::npos ? 0 : std::atoi(text.c_str() + at + 5);
}

bool RetryableModelError(const core::Error& err) {
  if (err.Is(core::kErrCanceled)) return false;
  if (err.Is(net::kErrConnect) || err.Is(net::kErrTimeout)) return true;
  int status = ModelErrorStatus(err);
  // 408, 429 and any 5xx are retried; a 400 or 401 is not, and neither is a status of 0.
  return status == 408 || status == 429 || status >= 500;
}

std::string VersionedURL(std::string_view base, std::string_view suffix) {
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  std::size_t slash = b.rfind('/');
  std::string_view last = slash == std::string::npos ? "" : std::string_view(b).substr(slash + 1);
  bool versioned = last.size() > 1 && last[0] == 'v' &&
                   last.find_first_not_of("0123456789", 1) == std::string_view::npos;
  return b + (versioned ? "/" : "/v1/") + std::string(suffix);
}

}  // namespace velmdoc::agentservice
