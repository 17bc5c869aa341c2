// Where a `velmdoc --serve` child can be reached, read from the line it prints first.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velmdoc::testing {

struct ServeAddress {
  std::string url;     // as printed, with the one-time token
  std::string origin;  // scheme, host and port
  int port = 0;
  std::string token;
};

// Parses "velmdoc: open http://127.0.0.1:PORT/?token=TOKEN"; nullopt for any other line.
std::optional<ServeAddress> ParseServeLine(std::string_view line);

}  // namespace velmdoc::testing
