/*
 * Builds the model-list and completion addresses from the base URL a user entered. ParseBase
 * normalizes the URL, and the provider found from its host rewrites a few known paths. WithVersion
 * adds '/v1' unless a version segment already ends the path, and WithPath escapes the decoded path
 * back into the URL.
 */
#include "custommodels/addresses.h"

#include <cctype>

#include "config/model_endpoint.h"
#include "core/strings.h"

namespace velmdoc::custommodels {
namespace {

bool OneOf(std::string_view path, std::initializer_list<std::string_view> paths) {
  for (auto p : paths) {
    if (path == p) return true;
  }
  return false;
}

// The decoded path escaped again, segment by segment.
std::string EscapedPath(std::string_view path) {
  std::string out;
  std::size_t start = 0;
  // Each segment is escaped on its own so the slashes stay separators: '/v1/models' is split into
  // '', 'v1' and 'models' and rebuilt unchanged.
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    out += net::PathEscape(path.substr(start, slash - start));
    if (slash < path.size()) out += '/';
    start = slash + 1;
  }
  return out;
}

std::string WithPath(net::URL url, std::string_view decoded_path) {
  url.path = EscapedPath(decoded_path);
  url.fragment.clear();
  return url.String();
}

}  // namespace

core::Result<net::URL> ParseBase(std::string_view base_url) {
  auto url = net::ParseURL(core::TrimSpace(base_url));
  if (!url || url->host.empty() || (url->scheme != "https" && url->scheme != "http")) {
    return core::Fail(kErrInvalidBaseURL);
  }
  auto decoded = net::Unescape(url->path, false);
  if (!decoded) return core::Fail(kErrInvalidBaseURL);
  // '/v1/' and '/v1' end up the same, so the provider paths below compare exactly.
  url->path = std::string(core::TrimRightChar(*decoded, '/'));
  return *url;
}

std::string WithVersion(std::string_view path) {
  const std::size_t v = path.rfind("/v");
  // Only the last '/v' counts: '/api/paas/v4' is kept, '/v1beta' becomes '/v1beta/v1', and '' or
  // '/v' get '/v1' added.
  if (v != std::string_view::npos && v + 2 < path.size()) {
    bool digits = true;
    for (char c : path.substr(v + 2))
      digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) return std::string(path);
  }
  return std::string(path) + "/v1";
}

core::Result<std::string> ModelsURL(std::string_view base_url, ProviderHosts hosts) {
  net::URL url = TRY(ParseBase(base_url));
  std::string path = url.path;
  switch (ProviderOfHost(url.host, hosts)) {
    case Provider::kMiniMax:
    case Provider::kMoonshot:
      // The path is cleared, so '/anthropic' on these hosts lists at '/v1/models'.
      if (path == "/anthropic") path.clear();
      break;
    case Provider::kDeepSeek:
      // DeepSeek lists its models without a version segment.
      if (OneOf(path, {"", "/v1", "/anthropic"})) return WithPath(url, "/models");
      break;
    case Provider::kZhipu:
      if (path == "/api/anthropic") path = "/api/paas/v4";
      break;
    case Provider::kDashScope:
      if (path == "/apps/anthropic") path = "/compatible-mode/v1";
      break;
    case Provider::kVolcengineArk:
      // '/api/v3' already ends in a version, so it lists at '/api/v3/models'.
      if (OneOf(path, {"", "/api/compatible", "/api/coding"})) path = "/api/v3";
      break;
    case Provider::kOther:
      break;
  }
  // Other providers keep their path: '/anthropic' gives '/anthropic/v1/models'.
  return WithPath(url, WithVersion(path) + "/models");
}

core::Result<std::string> CompletionURL(std::string_view base_url, std::string_view use,
                                        ProviderHosts hosts) {
  net::URL url = TRY(ParseBase(base_url));
  std::string path = url.path;
  // For this provider the agent use goes under '/api/compatible' and every other use under
  // '/api/v3', so each listed path moves to the one its use needs: '' gives
  // '/api/compatible/v1/messages' for the agent.
  if (ProviderOfHost(url.host, hosts) == Provider::kVolcengineArk) {
    if (use == "agent" && OneOf(path, {"", "/api/v3", "/api/coding"})) path = "/api/compatible";
    if (use != "agent" && OneOf(path, {"", "/api/compatible", "/api/coding"})) path = "/api/v3";
  }
  std::string_view suffix;
  if (use == "agent") {
    suffix = "/messages";
  } else if (use == "translation") {
    suffix = "/chat/completions";
  } else {
    return core::Fail(config::kErrUnknownModelUse);
  }
  return WithPath(url, WithVersion(path) + std::string(suffix));
}

}  // namespace velmdoc::custommodels
