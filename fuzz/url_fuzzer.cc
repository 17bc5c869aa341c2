// URLs from settings and from servers, through both parsers, and query strings.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "config/url.h"
#include "net/url.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)velmdoc::net::ParseURL(text);
  (void)velmdoc::net::ParseQuery(text);
  (void)velmdoc::net::Unescape(text, true);
  if (auto parsed = velmdoc::config::ParseURL(text)) {
    (void)velmdoc::config::IsLoopbackHost(parsed->host);
  }
  return 0;
}
