/*
 * Combines the environment's proxy with a desktop fallback and normalises the answer into a URL
 * that must parse with a scheme and host. DefaultProxyResolver builds a desktop source whose first
 * call reads the platform setting and whose later calls return the cached value.
 */
#include "net/proxy_resolve.h"

#include <memory>
#include <mutex>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/proxy_env.h"
#include "net/url.h"
#include "platform/desktop_proxy.h"

namespace velmdoc::net {

core::Result<std::optional<std::string>> ResolveProxyURL(std::string_view url,
                                                         std::string_view site_root,
                                                         const DesktopProxySource& desktop) {
  // A lookup error is ignored: the desktop setting may still give an answer.
  auto from_env = ProxyFromEnvironment(url.empty() ? site_root : url);
  std::optional<std::string> answer;
  // Only a successful lookup that names a proxy counts. Otherwise the desktop source is consulted,
  // and only if one was given.
  if (from_env && *from_env) answer = **from_env;
  if (!answer && desktop) answer = desktop();
  if (!answer) return std::nullopt;
  std::string text(core::TrimSpace(*answer));
  if (text.empty()) return std::nullopt;
  if (text.find("://") == std::string::npos) text = "http://" + text;
  auto parsed = ParseURL(text);
  if (!parsed || parsed->scheme.empty() || parsed->host.empty()) {
    return core::Fail(core::KindErrorf(kErrBadProxyURL, "smartconn: invalid proxy URL %q", text));
  }
  return text;
}

ProxyResolver DefaultProxyResolver() {
  // Reading the desktop setting starts a process: once per transport is enough.
  struct Cache {
    std::once_flag once;
    std::optional<std::string> value;
  };
  // Held in a shared_ptr so that copies of the returned resolver share one cache and one read.
  auto cache = std::make_shared<Cache>();
  DesktopProxySource desktop = [cache] {
    std::call_once(cache->once, [&] { cache->value = platform::DesktopProxy(); });
    return cache->value;
  };
  return [desktop](std::string_view url) {
    return ResolveProxyURL(url, VELMDOC_GATEWAY_SITE_ROOT, desktop);
  };
}

}  // namespace velmdoc::net
