// A client of a running instance's PDF translation API, found through its discovery file.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>

#include "core/context.h"
#include "core/result.h"

namespace velmdoc::pdfcli {

// An answer other than the expected status: `status` and the server's error text.
inline constexpr core::ErrorKind kErrRefused{"translate: request refused"};

class ApiClient {
 public:
  // Reads the discovery file of the data directory; fails when there is none.
  static core::Result<ApiClient> Discover();
  ApiClient(std::string base_url, std::string token);

  // Succeeds once the job routes answer (the translator has started).
  core::Status Ready(const core::Context& ctx) const;
  core::Result<nlohmann::json> ListJobs(const core::Context& ctx) const;
  // Uploads `path` as a new job with the default settings.
  core::Result<nlohmann::json> Submit(const core::Context& ctx, const std::string& path,
                                      const std::string& request_id) const;
  // Follows the job event stream (every job first, then each change) until `on_job` returns
  // false, the stream ends or `ctx` ends.
  core::Status FollowJobs(const core::Context& ctx,
                          const std::function<bool(const nlohmann::json& job)>& on_job) const;

 private:
  core::Result<nlohmann::json> Call(const core::Context& ctx, const std::string& method,
                                    const std::string& path, std::string body,
                                    const std::string& content_type, int want,
                                    const std::string& request_id = "") const;

  std::string base_url_;  // "http://127.0.0.1:<port>/local/pdfmathtranslate"
  std::string token_;
};

}  // namespace velmdoc::pdfcli
