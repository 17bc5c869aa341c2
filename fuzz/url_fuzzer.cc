// URLs from settings and from servers through both parsers, query strings, and the proxy
// choice. Input: a NO_PROXY list, a newline, then the URL. A loopback URL must never be sent
// through a proxy, whatever the exclusions say.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "config/url.h"
#include "net/proxy_env.h"
#include "net/url.h"

namespace {

bool IsLoopbackURL(std::string_view url) {
  auto parsed = velmdoc::config::internal::ParseURL(url);
  return parsed && (parsed->scheme == "http" || parsed->scheme == "https") &&
         velmdoc::config::internal::IsLoopbackHost(parsed->host);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const bool proxies_set = [] {
    ::setenv("HTTP_PROXY", "http://proxy.invalid:3128", 1);
    ::setenv("HTTPS_PROXY", "proxy.invalid:3129", 1);
    return true;
  }();
  (void)proxies_set;
  std::string_view input(reinterpret_cast<const char*>(data), size);
  std::size_t newline = input.find('\n');
  std::string_view url = newline == std::string_view::npos ? input : input.substr(newline + 1);
  std::string no_proxy(newline == std::string_view::npos ? "" : input.substr(0, newline));
  if (no_proxy.find('\0') != std::string::npos) return 0;
  ::setenv("NO_PROXY", no_proxy.c_str(), 1);

  (void)velmdoc::net::ParseURL(url);
  (void)velmdoc::net::ParseQuery(url);
  (void)velmdoc::net::Unescape(url, true);
  auto proxy = velmdoc::net::ProxyFromEnvironment(url);
  if (proxy && *proxy && IsLoopbackURL(url)) __builtin_trap();  // loopback sent to a proxy
  return 0;
}
