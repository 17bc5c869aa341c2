// The update-manifest exchange: request URL, fetch, decode, channel and version checks, and the
// choice of the artifact for this host.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "core/time.h"
#include "net/http.h"

namespace velmdoc::desktop::updater {

inline constexpr int kSupportedSchemaVersion = 1;
inline constexpr std::int64_t kMaxManifestBytes = 8 * 1024 * 1024;

// The server answered the manifest request with a status that is neither success nor "no update".
inline constexpr core::ErrorKind kErrManifestStatus{"endpoint: manifest request failed"};
// The server's manifest cannot be used (undecodable, too new, no version or no artifact here).
inline constexpr core::ErrorKind kErrManifestInvalid{"endpoint: manifest is not usable"};

struct EndpointOptions {
  std::string manifest_url;
  std::string channel = "stable";
  std::string current_version;
  std::string platform;  // sent as "platform" and used to pick the artifact
  std::string arch;      // sent as "arch" and used to pick the artifact
  net::Headers extra_headers;
};

struct Artifact {
  std::string url;  // resolved against the manifest URL; http or https
  std::string filename;
  std::string filetype;
  std::int64_t size = 0;
  std::string platform;
  std::string arch;
  std::string digest_algo;
  std::string digest;  // decoded bytes
  std::string signature_algo;
  std::string signature;  // decoded bytes
};

struct Release {
  std::string version;  // without a leading "v"
  std::string name;
  std::string notes;
  std::optional<core::Time> published_at;
  nlohmann::json metadata = nlohmann::json::object();  // plus "endpoint.artifact.url"
  Artifact artifact;
};

// The manifest URL with "platform", "arch", "version" and "channel" filled into their
// {{name}} placeholders or added to the query.
core::Result<std::string> ManifestRequestURL(const EndpointOptions& options);

// Fetches and evaluates the manifest. nullopt: no update (204/404, another channel, not newer).
core::Result<std::optional<Release>> CheckManifest(const core::Context& ctx,
                                                   const net::Client& client,
                                                   const EndpointOptions& options);

// Evaluates manifest text fetched from `manifest_url` (exposed for tests).
core::Result<std::optional<Release>> EvaluateManifest(std::string_view body,
                                                      const std::string& manifest_url,
                                                      const EndpointOptions& options);

}  // namespace velmdoc::desktop::updater
