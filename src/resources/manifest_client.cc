// FetchManifest: one profile's manifest from the gateway server.
#include <chrono>

#include "core/gofmt.h"
#include "core/strings.h"
#include "net/curl_transport.h"
#include "net/http.h"
#include "net/url.h"
#include "resources/json.h"
#include "resources/resources.h"

namespace velmdoc::resources {

core::Result<Manifest> FetchManifest(const core::Context& ctx, std::string_view api_base_url,
                                     std::string_view profile, std::string_view platform,
                                     std::string_view arch, std::string_view app_version) {
  std::string base(core::TrimRightChar(core::TrimSpace(api_base_url), '/'));
  if (base.empty()) return core::Fail(core::Error("API base URL is empty"));
  // Keys in alphabetical order, as a standard query encoder writes them.
  std::string query = "appVersion=" + net::QueryEscape(app_version) +
                      "&arch=" + net::QueryEscape(arch) +
                      "&platform=" + net::QueryEscape(platform) +
                      "&profile=" + net::QueryEscape(core::TrimSpace(profile));
  net::Request req;
  req.url = base + "/api/resources/manifest?" + query;
  req.timeout = std::chrono::seconds(20);
  req.proxy = net::Proxy::FromEnvironment();
  // A manifest lists a few components; anything this large is not one.
  req.max_response_bytes = 8 << 20;
  net::Client client(net::DefaultCurlTransport());
  net::Response resp = TRY(client.Do(ctx, std::move(req)));
  if (resp.status < 200 || resp.status > 299) {
    return core::Fail(core::Errorf("resources manifest HTTP %d", resp.status));
  }
  return DecodeManifest(resp.body);
}

}  // namespace velmdoc::resources
