// The discovery file through which local clients find the loopback API.
#pragma once

#include <string>
#include <string_view>

#include "core/result.h"

namespace velmdoc::pdftranslator::httpserver {

inline constexpr char kDiscoveryFileName[] = "pdfmathtranslate-connection.json";
inline constexpr int kProtocolVersion = 1;

struct DiscoveryFile {
  int port = 0;
  std::string token;
  int protocol_version = kProtocolVersion;
  long pid = 0;
};

// Compact JSON ("port", "token", "protocolVersion", "pid") followed by a line feed.
std::string EncodeDiscovery(const DiscoveryFile& file);
core::Result<DiscoveryFile> DecodeDiscovery(std::string_view data);

// The discovery file's path in the application data directory.
core::Result<std::string> DiscoveryPath(const std::string& data_dir);

// Replaces the discovery file atomically (0600) with this process's record; returns its path.
core::Result<std::string> WriteDiscovery(const std::string& data_dir, int port,
                                         const std::string& token);

// Removes the discovery file unless it belongs to someone else: a record naming another
// process, or naming this process with a different token, stays. Missing counts as removed;
// a record that does not decode is removed.
core::Status RemoveDiscovery(const std::string& data_dir, std::string_view own_token);

}  // namespace velmdoc::pdftranslator::httpserver
