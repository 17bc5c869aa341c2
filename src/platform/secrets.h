// Per-user protection of secrets stored in configuration files.
//
// Linux backend: AES-256-GCM with a 32-byte key kept in "secret.key" (0600) inside the data
// directory the caller passes (0700). A protected value is kSecretMarker followed by the
// URL-safe Base64 of nonce | ciphertext | tag, so it can be told apart from a plain value.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::platform {

inline constexpr std::string_view kSecretMarker = "enc:v1:";
inline constexpr std::string_view kSecretKeyFileName = "secret.key";

// A marked value that cannot be turned back: damaged, truncated or made with another key.
inline constexpr core::ErrorKind kErrSecretUnreadable{"secrets: protected value cannot be read"};
// The key file exists but is not a private 32-byte regular file.
inline constexpr core::ErrorKind kErrSecretKeyInvalid{"secrets: key file is invalid"};

// True when `stored` carries the protection marker.
bool IsProtected(std::string_view stored);

// Encrypts `plain` with the key in `data_dir`, creating the folder (0700) and the key (0600)
// when missing. Concurrent first uses from several processes agree on one key.
core::Result<std::string> ProtectSecret(std::string_view plain, const std::string& data_dir);

// Decrypts a value made by ProtectSecret with the key in `data_dir`. Never creates a key.
// A value without the marker is refused (callers decide what plain values mean).
core::Result<std::string> UnprotectSecret(std::string_view stored, const std::string& data_dir);

}  // namespace velmdoc::platform
