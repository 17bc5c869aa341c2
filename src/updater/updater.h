// Installing a release the update manifest offered: download through the caller's client (the
// stall guard), ed25519 signature check, unpacking into a new folder beside the running version
// and an atomic switch of the "current" link; then starting the new executable.
//
// Layout: <root>/versions/<version>/velmdoc, <root>/current -> versions/<version>. The
// signature is ed25519 over the SHA-256 digest of the artifact file.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>

#include "core/context.h"
#include "core/result.h"
#include "desktop/updater/manifest.h"
#include "net/http.h"

namespace velmdoc::updater {

inline constexpr core::ErrorKind kErrUnsigned{"updater: artifact is not signed"};
inline constexpr core::ErrorKind kErrBadSignature{"updater: artifact signature does not verify"};
inline constexpr core::ErrorKind kErrDigestMismatch{"updater: artifact digest does not match"};
inline constexpr core::ErrorKind kErrNotSideBySide{
    "updater: this installation does not live in a versions folder"};

inline constexpr char kExecutableName[] = "velmdoc";

// The side-by-side root of `exe` (<root>/versions/<version>/velmdoc), or nullopt.
std::optional<std::string> InstallRoot(const std::string& exe);
// <root>/current/velmdoc.
std::string CurrentExecutable(const std::string& root);

struct UpdateProgress {
  std::string stage;  // "downloading", "verifying", "installing", "ready"
  std::int64_t written = 0;
  std::int64_t total = 0;
};

struct InstallOptions {
  std::string root;
  std::string public_key;  // base64 of the raw 32-byte ed25519 key
  std::int64_t max_bytes = std::int64_t{1} << 30;
  std::function<void(const UpdateProgress&)> progress;
};

// Returns the new version's executable. Nothing changes for the running version unless every
// step succeeds; the switch is one rename. Once `ctx` ends the install stops before its next
// step (a download is stopped at once) and leaves no trace.
core::Result<std::string> InstallRelease(const core::Context& ctx, const net::Client& client,
                                         const desktop::updater::Release& release,
                                         const InstallOptions& options);

// ed25519 over `message` with a base64 raw public key.
core::Status VerifyEd25519(std::string_view public_key_b64, std::string_view message,
                           std::string_view signature);

}  // namespace velmdoc::updater
