// Path rules of the resource root: safe names, generation identities, and the verified walk
// from the root down to a resource's entry file.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"
#include "resources/resources.h"

namespace velmdoc::resources {

inline constexpr char kGenerationsDir[] = "generations";
inline constexpr char kPayloadsDir[] = "payloads";
inline constexpr char kVersionMarker[] = ".resource-version";
inline constexpr char kSHA256Marker[] = ".resource-sha256";

// Non-empty, not "." or "..", no "/", "\" or ":".
bool SafePathSegment(std::string_view s);
// A portable relative path that stays below its start, cleaned.
core::Result<std::string> SafeRelativePath(std::string_view path);
// The trimmed, lower-cased SHA-256 text when it is 64 hexadecimal digits, else empty.
std::string NormalizedSHA256(std::string_view text);
// "g-" + SHA-256(version, 0, sha256, 0, entry path) in hex; empty when an input is unsafe.
std::string DeterministicGenerationID(const Resource& r);
// `path` exists and is a directory that is not a link ("%s is not a non-symlink directory").
core::Status RequireDirectory(const std::string& path, std::string_view name);
// The resource's entry file under `root`, every component checked without following links.
core::Result<std::string> SecureResourcePath(const std::string& root, const Resource& r);

}  // namespace velmdoc::resources
