#include "support/serve_line.h"

#include <charconv>

namespace velmdoc::testing {

std::optional<ServeAddress> ParseServeLine(std::string_view line) {
  constexpr std::string_view kPrefix = "velmdoc: open ";
  constexpr std::string_view kHost = "http://127.0.0.1:";
  constexpr std::string_view kToken = "/?token=";
  if (!line.starts_with(kPrefix)) return std::nullopt;
  ServeAddress address;
  address.url = std::string(line.substr(kPrefix.size()));
  std::string_view url = address.url;
  if (!url.starts_with(kHost)) return std::nullopt;
  const auto token_at = url.find(kToken);
  // A line with no token marker, or with nothing after it, is rejected.
  if (token_at == std::string_view::npos || token_at + kToken.size() == url.size()) {
    return std::nullopt;
  }
  const std::string_view port = url.substr(kHost.size(), token_at - kHost.size());
  auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), address.port);
  // The port digits must fill the whole span between host and token and be positive, so "8123x" or
  // an empty port is rejected.
  if (ec != std::errc() || end != port.data() + port.size() || address.port <= 0) {
    return std::nullopt;
  }
  address.origin = std::string(url.substr(0, token_at));
  address.token = std::string(url.substr(token_at + kToken.size()));
  return address;
}

}  // namespace velmdoc::testing
