// The gateway's JSON API client: requests against the gateway base URL with the bearer
// credential, the response envelope {code, msg, data}, and one token refresh per call.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.h"
#include "core/result.h"
#include "kestoapi/errors.h"
#include "net/http.h"

namespace velmdoc::kestoapi {

using Query = std::map<std::string, std::vector<std::string>>;
// Receives the envelope's data (or a whole non-envelope body); fails when it has the wrong shape.
using Decoder = std::function<core::Status(const nlohmann::json& data)>;
// Obtains a fresh access token.
using Refresher = std::function<core::Result<std::string>(const core::Context& ctx)>;

// A decoder into any type nlohmann can read.
template <typename T>
Decoder Into(T* out) {
  return [out](const nlohmann::json& j) -> core::Status {
    try {
      *out = j.get<T>();
      return core::Ok();
    } catch (const nlohmann::json::exception& e) {
      return core::Fail(core::Error(e.what()));
    }
  };
}

class Client {
 public:
  // Base URL trimmed of white space, then of trailing "/"; no bearer, no refresher. Requests go
  // through `transport` (the shared smart transport when null).
  static Client New(std::string_view base_url, std::shared_ptr<net::Transport> transport = nullptr);

  Client WithBearer(std::string bearer) const;
  Client WithRefresher(Refresher refresher) const;

  const std::string& base_url() const { return base_url_; }

  // One call. An empty method is GET; `body` is sent as JSON; `dest` receives the data.
  core::Status Do(const core::Context& ctx, std::string_view method, std::string_view path,
                  const Query& query, const std::optional<nlohmann::json>& body,
                  const Decoder& dest) const;

 private:
  core::Result<net::Response> Send(const core::Context& ctx, net::Request req) const;
  core::Status Decide(const core::Context& ctx, const net::Request& req, const net::Response& resp,
                      std::string_view method, std::string_view path, const Query& query,
                      const std::optional<nlohmann::json>& body, const Decoder& dest) const;
  core::Status RefreshAndRepeat(const core::Context& ctx, const core::Error& expired,
                                const std::string& url, std::string_view method,
                                std::string_view path, const Query& query,
                                const std::optional<nlohmann::json>& body,
                                const Decoder& dest) const;

  std::string base_url_;
  std::shared_ptr<net::Transport> transport_;
  std::string bearer_;
  Refresher refresher_;
};

// Decodes an envelope; see Client::Do. Empty input is success.
core::Status DecodeEnvelope(std::string_view bytes, const Decoder& dest);

}  // namespace velmdoc::kestoapi
