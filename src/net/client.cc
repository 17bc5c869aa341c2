/*
 * Client gives a request without a timeout its own default timeout, then passes the request to a
 * Transport, which is the shared curl transport unless one is supplied. Get and Post build the
 * Request.
 */
#include "net/curl_transport.h"
#include "net/http.h"

namespace velmdoc::net {

std::string MethodForText(std::string_view method) {
  // MethodForText gives the form used in error texts. For example, "POST" becomes "Post", and an
  // empty method, which is sent as GET, reads "Get".
  if (method.empty()) return "Get";
  std::string out(method);
  for (std::size_t i = 1; i < out.size(); ++i) {
    if (out[i] >= 'A' && out[i] <= 'Z') out[i] = static_cast<char>(out[i] - 'A' + 'a');
  }
  return out;
}

Client::Client() : transport_(DefaultCurlTransport()) {}

Client::Client(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

core::Result<Response> Client::Do(const core::Context& ctx, Request req) const {
  if (req.timeout.count() == 0) req.timeout = timeout_;
  return transport_->RoundTrip(ctx, req);
}

core::Result<Response> Client::Get(const core::Context& ctx, std::string url) const {
  Request req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

core::Result<Response> Client::Post(const core::Context& ctx, std::string url,
                                    std::string content_type, std::string body) const {
  Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.Set("Content-Type", std::move(content_type));
  req.body = std::move(body);
  return Do(ctx, std::move(req));
}

}  // namespace velmdoc::net
