// A small, strict parser for absolute base URLs of model services.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmdoc::config::internal {

struct ParsedURL {
  std::string scheme;  // lower case; empty when the text has none
  bool has_userinfo = false;
  std::string host;  // without brackets and port; empty when there is no authority
  std::string port;  // digits, maybe empty
  std::string path;
  bool has_query = false;     // a "?" is present, even with nothing after it
  bool has_fragment = false;  // a "#" is present, even with nothing after it
};

// nullopt for text that is not a URL: control characters, a bad scheme, a host with
// characters a host cannot have, an invalid bracketed IPv6 address or a bad port.
std::optional<ParsedURL> ParseURL(std::string_view text);

// "localhost", an IPv4 address in 127.0.0.0/8, "::1" or an IPv4-mapped loopback address.
bool IsLoopbackHost(std::string_view host);

}  // namespace velmdoc::config::internal
