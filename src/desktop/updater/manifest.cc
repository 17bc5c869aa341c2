/*
 * Turns an update endpoint into a decision. ManifestRequestURL fills "{{name}}" placeholders in
 * the manifest URL and appends the parameters it did not fill as query pairs. CheckManifest
 * fetches that URL with a size cap and maps statuses to no update, an error, or a body.
 * EvaluateManifest parses the body, rejects newer schemas, and skips another channel or a version
 * that is not newer. It then picks the first artifact matching the platform and architecture and
 * reads it into a Release. Errors caused by the server's content are tagged kErrManifestInvalid by
 * Unusable.
 */
#include "desktop/updater/manifest.h"

#include <algorithm>
#include <cctype>

#include "core/crypto.h"
#include "core/gofmt.h"
#include "core/json_parse.h"
#include "desktop/updater/semver.h"
#include "net/url.h"

namespace velmdoc::desktop::updater {
namespace {

using core::Errorf;
using core::Fail;
using nlohmann::json;

// Case-insensitive equality for ASCII bytes; strings of different lengths never match.
bool EqualFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool PlatformMatches(std::string_view artifact, std::string_view wanted) {
  // An artifact with no platform matches any platform; "windows" also accepts the aliases "win",
  // "win32" and "win64", in any case.
  if (artifact.empty() || EqualFold(artifact, wanted)) return true;
  if (EqualFold(wanted, "windows")) {
    return EqualFold(artifact, "win") || EqualFold(artifact, "win32") ||
           EqualFold(artifact, "win64");
  }
  return false;
}

// Empty matches any architecture; "amd64" also accepts "x86_64" and "x64", and "arm64" accepts
// "aarch64".
bool ArchMatches(std::string_view artifact, std::string_view wanted) {
  if (artifact.empty() || EqualFold(artifact, wanted)) return true;
  if (EqualFold(wanted, "amd64"))
    return EqualFold(artifact, "x86_64") || EqualFold(artifact, "x64");
  if (EqualFold(wanted, "arm64")) return EqualFold(artifact, "aarch64");
  return false;
}

std::string StringField(const json& obj, const char* key) {
  auto it = obj.find(key);
  // A missing key and a non-string value both read as an empty string, so callers treat them
  // alike.
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Base64 with either alphabet, padded or not.
core::Result<std::string> DecodeBase64Loose(std::string value) {
  // Maps the standard alphabet's '+' and '/' to '-' and '_', so both alphabets go through one
  // URL-safe decoder.
  std::replace(value.begin(), value.end(), '+', '-');
  std::replace(value.begin(), value.end(), '/', '_');
  return core::Base64URLDecode(value);
}

core::Result<Artifact> ReadArtifact(const json& a, const net::URL& base,
                                    const EndpointOptions& options) {
  Artifact out;
  out.platform = StringField(a, "platform");
  out.arch = StringField(a, "arch");
  std::string raw_url = StringField(a, "url");
  // The URL is the one required field of an artifact.
  if (raw_url.empty()) {
    return Fail(Errorf("endpoint: artifact for %s/%s has no url", options.platform, options.arch));
  }
  auto ref = net::ParseURL(raw_url);
  if (!ref) return Fail(Errorf("endpoint: artifact url %q is not valid", raw_url));
  net::URL resolved = net::ResolveReference(base, *ref);
  // The check runs after resolution, so a relative reference inherits the manifest's scheme.
  if (resolved.scheme != "http" && resolved.scheme != "https") {
    return Fail(Errorf("unsupported scheme %q", resolved.scheme));
  }
  out.url = resolved.String();
  out.filename = StringField(a, "filename");
  if (out.filename.empty()) {
    std::string path = resolved.path;
    // Falls back to the last path segment, unescaped: "/dl/velm%20doc-1.2.tar.gz" gives "velm
    // doc-1.2.tar.gz".
    out.filename = path.substr(path.rfind('/') == std::string::npos ? 0 : path.rfind('/') + 1);
    if (auto decoded = net::Unescape(out.filename, false)) out.filename = *decoded;
  }
  out.filetype = StringField(a, "filetype");
  if (out.filetype.empty()) {
    auto dot = out.filename.rfind('.');
    // Derived from the final extension and lowercased, so "velm doc-1.2.tar.gz" gets filetype "gz"
    // and "A.ZIP" gets "zip".
    if (dot != std::string::npos) out.filetype = Lower(out.filename.substr(dot + 1));
  }
  // A size that is not an integer is ignored, leaving out.size at its default.
  if (auto it = a.find("size"); it != a.end() && it->is_number_integer()) {
    out.size = it->get<std::int64_t>();
  }
  out.digest_algo = StringField(a, "digestAlgo");
  if (std::string d = StringField(a, "digest"); !d.empty()) {
    auto decoded = DecodeBase64Loose(d);
    if (!decoded) return Fail(core::Error("artifact digest is not valid base64"));
    out.digest = *decoded;
  }
  out.signature_algo = StringField(a, "signatureAlgo");
  if (std::string s = StringField(a, "signature"); !s.empty()) {
    auto decoded = DecodeBase64Loose(s);
    if (!decoded) return Fail(core::Error("artifact signature is not valid base64"));
    // A signature without a declared algorithm fails, but a digest without digestAlgo is accepted
    // as is.
    if (out.signature_algo.empty()) {
      return Fail(core::Error("artifact has a signature but no signatureAlgo"));
    }
    out.signature = *decoded;
  }
  return out;
}

// Replaces every "{{name}}" placeholder; returns the names it filled.
std::vector<std::string> FillPlaceholders(
    std::string& url, const std::vector<std::pair<std::string, std::string>>& params) {
  std::vector<std::string> filled;
  for (const auto& [name, value] : params) {
    std::string placeholder = "{{" + name + "}}";
    bool found = false;
    // Each search restarts from the beginning; the value is query-escaped before it replaces every
    // occurrence.
    for (auto pos = url.find(placeholder); pos != std::string::npos; pos = url.find(placeholder)) {
      url.replace(pos, placeholder.size(), net::QueryEscape(value));
      found = true;
    }
    // A name counts as filled only if its placeholder occurred at least once.
    if (found) filled.push_back(name);
  }
  return filled;
}

}  // namespace

core::Result<std::string> ManifestRequestURL(const EndpointOptions& options) {
  if (options.manifest_url.empty()) return Fail(core::Error("endpoint: manifest url is empty"));
  // The four parameters are passed either by placeholder or as query pairs.
  const std::vector<std::pair<std::string, std::string>> params = {
      {"platform", options.platform},
      {"arch", options.arch},
      {"version", options.current_version},
      {"channel", options.channel},
  };
  std::string url = options.manifest_url;
  std::vector<std::string> filled = FillPlaceholders(url, params);
  auto parsed = net::ParseURL(url);
  // Parsing happens after substitution, so the error quotes the unfilled template.
  if (!parsed) return Fail(Errorf("endpoint: invalid manifest url %q", options.manifest_url));
  for (const auto& [name, value] : params) {
    if (std::find(filled.begin(), filled.end(), name) != filled.end()) continue;
    if (!parsed->raw_query.empty()) parsed->raw_query += '&';
    parsed->raw_query += net::QueryEscape(name) + "=" + net::QueryEscape(value);
  }
  return parsed->String();
}

core::Result<std::optional<Release>> EvaluateManifest(std::string_view body,
                                                      const std::string& manifest_url,
                                                      const EndpointOptions& options) {
  json m = core::ParseExternalJSON(body);
  if (m.is_discarded() || !m.is_object()) {
    return Fail(
        Errorf("endpoint: decode manifest: %w", core::Error("invalid JSON or not an object")));
  }
  // A missing or non-integer schemaVersion is accepted; only a larger integer is rejected.
  if (auto it = m.find("schemaVersion"); it != m.end() && it->is_number_integer()) {
    int schema = it->get<int>();
    if (schema > kSupportedSchemaVersion) {
      return Fail(Errorf("endpoint: manifest schemaVersion %d is newer than supported version %d",
                         schema, kSupportedSchemaVersion));
    }
  }
  std::string version = StringField(m, "version");
  if (version.empty()) return Fail(core::Error("endpoint: manifest missing version"));
  std::string channel = StringField(m, "channel");
  // A manifest without a channel applies to every channel; a different one means no update rather
  // than an error.
  if (!channel.empty() && !EqualFold(channel, options.channel)) return std::nullopt;
  // Not newer, including equal, means no update; this runs before any artifact checks, so a bad
  // artifact list cannot fail an up-to-date client.
  if (!IsNewerVersion(version, options.current_version)) return std::nullopt;

  auto base = net::ParseURL(manifest_url);
  if (!base) return Fail(Errorf("endpoint: invalid manifest url %q", manifest_url));
  const json* chosen = nullptr;
  if (auto it = m.find("artifacts"); it != m.end() && it->is_array()) {
    // The first matching object wins; non-object entries are skipped, and a missing or non-array
    // "artifacts" leads to the no-artifact error.
    for (const json& a : *it) {
      if (!a.is_object()) continue;
      if (PlatformMatches(StringField(a, "platform"), options.platform) &&
          ArchMatches(StringField(a, "arch"), options.arch)) {
        chosen = &a;
        break;
      }
    }
  }
  if (chosen == nullptr) {
    return Fail(Errorf("endpoint: manifest %s has no artifact for %s/%s", version, options.platform,
                       options.arch));
  }
  Release release;
  release.artifact = TRY(ReadArtifact(*chosen, *base, options));
  release.version = version;
  // A leading "v" or "V" is stripped, so "v1.4.0" becomes "1.4.0"; comparison used the unstripped
  // text.
  if (!release.version.empty() && (release.version[0] == 'v' || release.version[0] == 'V')) {
    release.version.erase(0, 1);
  }
  release.name = StringField(m, "name");
  release.notes = StringField(m, "notes");
  // An absent or unparseable publishedAt leaves published_at at its default.
  if (auto t = core::ParseRFC3339(StringField(m, "publishedAt"))) release.published_at = *t;
  if (auto it = m.find("metadata"); it != m.end() && it->is_object()) release.metadata = *it;
  // Always written after copying the metadata, so it overrides a value of the same key sent by the
  // server.
  release.metadata["endpoint.artifact.url"] = release.artifact.url;
  return release;
}

namespace {

// The same text, marked as the server's unusable answer.
core::Error Unusable(const core::Error& err) {
  // Keeps the message text and the original as a cause, and adds the kErrManifestInvalid kind so
  // callers can tell bad server content from transport failures.
  return core::Error::WithCauses(err.text(), {err}, &kErrManifestInvalid);
}

}  // namespace

core::Result<std::optional<Release>> CheckManifest(const core::Context& ctx,
                                                   const net::Client& client,
                                                   const EndpointOptions& options) {
  // URL errors come back untagged because they stem from local options, not the server.
  std::string url = TRY(ManifestRequestURL(options));
  net::Request req;
  req.url = url;
  req.headers = options.extra_headers;
  req.headers.Set("Accept", "application/json");
  // Read at most 8 MiB: a longer manifest cannot decode as a whole, so it fails as one.
  req.max_response_bytes = kMaxManifestBytes;
  auto resp = client.Do(ctx, std::move(req));
  // An over-long body is treated as an invalid manifest, not as a fetch failure.
  if (!resp && resp.error().Is(net::kErrResponseTooLarge)) {
    return Fail(Unusable(Errorf("endpoint: decode manifest: %w", resp.error())));
  }
  if (!resp) return Fail(Errorf("endpoint: fetch manifest: %w", resp.error()));
  // 204 and 404 both mean no update is published, which is not an error.
  if (resp->status == 204 || resp->status == 404) return std::nullopt;
  // Other non-2xx statuses, including redirects the client did not follow, fail with
  // kErrManifestStatus.
  if (resp->status < 200 || resp->status > 299) {
    return Fail(core::KindErrorf(kErrManifestStatus, "endpoint: manifest request failed: HTTP %d",
                                 resp->status));
  }
  // The request URL, with parameters filled, is the base for resolving relative artifact URLs.
  auto release = EvaluateManifest(resp->body, url, options);
  if (!release) return Fail(Unusable(release.error()));
  return release;
}

}  // namespace velmdoc::desktop::updater
