// URL parsing, reference resolution and query escaping (RFC 3986, Go's net/url forms).
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace velmdoc::net {

struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // raw, without "@"
  std::string host;      // raw, IPv6 with brackets
  std::string port;      // digits or empty
  std::string path;      // raw (escaped) path
  std::string raw_query;
  bool force_query = false;  // a "?" with nothing after it
  std::string fragment;
  bool has_authority = false;

  std::string String() const;
  // "host:port" or "host".
  std::string Authority() const;
};

// Splits absolute or relative URL text; nullopt for control characters or a malformed scheme.
std::optional<URL> ParseURL(std::string_view text);

// Resolves `ref` against `base` (RFC 3986 section 5.2).
URL ResolveReference(const URL& base, const URL& ref);

// Go's url.QueryEscape: unreserved characters kept, space as "+", the rest %XX.
std::string QueryEscape(std::string_view s);
// Go's url.PathEscape for one path segment.
std::string PathEscape(std::string_view s);
// Decodes %XX (and "+" as space when `plus_is_space`); nullopt on a bad escape.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space);

// Splits a raw query into decoded pairs in their order; undecodable pairs are skipped.
std::vector<std::pair<std::string, std::string>> ParseQuery(std::string_view raw_query);

}  // namespace velmdoc::net
