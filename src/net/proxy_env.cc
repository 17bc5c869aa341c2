/*
 * Picks the proxy that the conventional proxy environment variables assign to a URL. libcurl's URL
 * API splits the URL into scheme, lower-case host and effective port. The scheme selects the proxy
 * variable, and then localhost, loopback IPs or any comma-separated NO_PROXY entry can cancel it.
 * Entries are matched as CIDR blocks, IP literals or host names with an optional port, and IPv4
 * and IPv6 are compared in one 16-byte form.
 */
#include "net/proxy_env.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "core/gofmt.h"
#include "net/http.h"

namespace velmdoc::net {

namespace {

struct UrlParts {
  std::string scheme;
  std::string host;  // lower case, IPv6 without brackets
  std::string port;  // explicit or the scheme's default
};

std::string ToLower(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return s;
}

std::string Trim(std::string_view s) {
  const char* ws = " \t\r\n";
  auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

// Returns nullopt when libcurl rejects the URL or cannot give a scheme, host and port.
// CURLU_DEFAULT_PORT supplies the scheme's port, e.g. "443" for https, so NO_PROXY ports can be
// compared against it.
std::optional<UrlParts> SplitUrl(std::string_view url) {
  CURLU* h = curl_url();
  if (h == nullptr) return std::nullopt;
  std::string text(url);
  std::optional<UrlParts> out;
  if (curl_url_set(h, CURLUPART_URL, text.c_str(), 0) == CURLUE_OK) {
    char* scheme = nullptr;
    char* host = nullptr;
    char* port = nullptr;
    if (curl_url_get(h, CURLUPART_SCHEME, &scheme, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_HOST, &host, 0) == CURLUE_OK &&
        curl_url_get(h, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT) == CURLUE_OK) {
      UrlParts p{ToLower(scheme), ToLower(host), port};
      // libcurl returns IPv6 hosts in brackets; stripping them lets ParseIp parse "[::1]" as ::1.
      if (p.host.size() >= 2 && p.host.front() == '[' && p.host.back() == ']') {
        p.host = p.host.substr(1, p.host.size() - 2);
      }
      out = std::move(p);
    }
    curl_free(scheme);
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(h);
  return out;
}

// A parsed IPv4 or IPv6 address as 16 bytes (IPv4 mapped into IPv6).
struct Ip {
  std::array<unsigned char, 16> bytes{};
};

std::optional<Ip> ParseIp(const std::string& text) {
  Ip ip;
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    ip.bytes[10] = ip.bytes[11] = 0xff;
    std::memcpy(&ip.bytes[12], &v4, 4);
    return ip;
  }
  if (inet_pton(AF_INET6, text.c_str(), ip.bytes.data()) == 1) return ip;
  return std::nullopt;
}

bool IsV4(const Ip& ip) {
  static constexpr std::array<unsigned char, 12> kPrefix{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  // Also true for IPv6 text written as ::ffff:a.b.c.d, because it parses to the same bytes.
  return std::memcmp(ip.bytes.data(), kPrefix.data(), kPrefix.size()) == 0;
}

bool IsLoopback(const Ip& ip) {
  if (IsV4(ip)) return ip.bytes[12] == 127;
  static constexpr std::array<unsigned char, 16> kV6Loopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
  return ip.bytes == kV6Loopback;
}

bool PrefixMatch(const Ip& a, const Ip& b, int bits) {
  for (int i = 0; i < 16 && bits > 0; ++i, bits -= 8) {
    // A final partial byte keeps only its high bits: with 4 bits left, 0xff << 4 becomes 0xf0
    // after the cast.
    unsigned char mask = bits >= 8 ? 0xff : static_cast<unsigned char>(0xff << (8 - bits));
    if ((a.bytes[i] & mask) != (b.bytes[i] & mask)) return false;
  }
  return true;
}

// One NO_PROXY entry decides whether `host:port` (host lower case) bypasses the proxy.
bool NoProxyEntryMatches(std::string entry, const UrlParts& u, const std::optional<Ip>& ip) {
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = ParseIp(entry.substr(0, slash));
    char* end = nullptr;
    long bits = std::strtol(entry.c_str() + slash + 1, &end, 10);
    if (!net || !ip || *end != '\0' || bits < 0) return false;
    bool v4 = IsV4(*net);
    if (v4 != IsV4(*ip) || bits > (v4 ? 32 : 128)) return false;
    return PrefixMatch(*net, *ip, static_cast<int>(bits) + (v4 ? 96 : 0));
  }
  std::string port;
  if (!entry.empty() && entry.front() == '[') {  // [v6]:port or [v6]
    auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size() && entry[close + 1] == ':') port = entry.substr(close + 2);
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    auto colon = entry.find(':');
    port = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  // A port in the entry must equal the URL's effective port. An entry without a port matches any
  // port.
  if (!port.empty() && port != u.port) return false;
  if (auto entry_ip = ParseIp(entry)) return ip && entry_ip->bytes == ip->bytes;
  // "*.example.com" is handled as ".example.com", which matches subdomains only. A plain name
  // matches itself and its subdomains: "example.com" matches "a.example.com" but not
  // "badexample.com".
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.empty()) return false;
  if (entry.front() == '.') return u.host.ends_with(entry);
  return u.host == entry || u.host.ends_with("." + entry);
}

// The upper-case name is tried first, and an empty value counts as unset.
std::string Getenv(const char* upper, const char* lower) {
  for (const char* name : {upper, lower}) {
    const char* v = std::getenv(name);
    if (v != nullptr && *v != '\0') return v;
  }
  return {};
}

}  // namespace

core::Result<std::optional<std::string>> ProxyFromEnvironment(std::string_view url) {
  auto u = SplitUrl(url);
  // A URL that libcurl cannot parse, or a scheme other than http or https, yields no proxy rather
  // than an error.
  if (!u) return std::nullopt;
  std::string proxy;
  if (u->scheme == "https") {
    proxy = Getenv("HTTPS_PROXY", "https_proxy");
  } else if (u->scheme == "http") {
    proxy = Getenv("HTTP_PROXY", "http_proxy");
  }
  if (proxy.empty()) return std::nullopt;

  auto ip = ParseIp(u->host);
  if (u->host == "localhost" || (ip && IsLoopback(*ip))) return std::nullopt;
  std::string no_proxy = Getenv("NO_PROXY", "no_proxy");
  std::size_t start = 0;
  // The <= bound lets the text after the last comma be read. An empty NO_PROXY gives one pass over
  // an empty entry.
  while (start <= no_proxy.size()) {
    auto comma = no_proxy.find(',', start);
    if (comma == std::string::npos) comma = no_proxy.size();
    std::string entry = ToLower(Trim(std::string_view(no_proxy).substr(start, comma - start)));
    start = comma + 1;
    if (entry.empty()) continue;
    if (entry == "*" || NoProxyEntryMatches(entry, *u, ip)) return std::nullopt;
  }

  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  if (!SplitUrl(proxy)) {
    // The address may carry credentials, so it stays out of the text.
    return core::Fail(core::Error(kErrBadRequest, "net: invalid proxy address in the environment"));
  }
  return proxy;
}

}  // namespace velmdoc::net
