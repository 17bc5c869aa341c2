/*
 * Encodes, writes and removes the JSON record that tells local clients the loopback API's port and
 * token. WriteDiscovery resolves the path in the data directory, creates that directory with 0700
 * and commits the record with mode 0600. RemoveDiscovery reads the record back through
 * DecodeDiscovery to decide whether it still belongs to this process before unlinking it.
 */
#include "pdftranslator/httpserver/discovery.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/gofmt.h"

namespace velmdoc::pdftranslator::httpserver {

std::string EncodeDiscovery(const DiscoveryFile& file) {
  nlohmann::ordered_json j;
  j["port"] = file.port;
  j["token"] = file.token;
  j["protocolVersion"] = file.protocol_version;
  j["pid"] = file.pid;
  // Indent -1 gives compact output. The replace handler substitutes invalid UTF-8 in the token
  // instead of throwing.
  return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

core::Result<DiscoveryFile> DecodeDiscovery(std::string_view data) {
  try {
    auto j = nlohmann::json::parse(data);
    if (!j.is_object()) return core::Fail(core::Error("httpserver: discovery is not an object"));
    DiscoveryFile file;
    // Missing keys fall back to zero or empty values. A key present with the wrong type makes
    // value() throw, and the catch below turns that into an error.
    file.port = j.value("port", 0);
    file.token = j.value("token", std::string());
    file.protocol_version = j.value("protocolVersion", 0);
    file.pid = j.value("pid", 0L);
    return file;
  } catch (const nlohmann::json::exception& e) {
    return core::Fail(core::Errorf("httpserver: decode discovery: %s", e.what()));
  }
}

core::Result<std::string> DiscoveryPath(const std::string& data_dir) {
  if (data_dir.empty()) {
    // Without this check an empty directory would yield a bare relative file name.
    return core::Fail(core::Error("httpserver: app data directory unavailable"));
  }
  return core::JoinPath(data_dir, kDiscoveryFileName);
}

core::Result<std::string> WriteDiscovery(const std::string& data_dir, int port,
                                         const std::string& token) {
  std::string path = TRY(DiscoveryPath(data_dir));
  if (auto made = core::MakeDirs(core::DirName(path), 0700); !made) {
    return core::Fail(core::Errorf("httpserver: create discovery file: %w", made.error()));
  }
  DiscoveryFile file{port, token, kProtocolVersion, static_cast<long>(::getpid())};
  // A uniquely named temporary file: a fixed "<path>.tmp" could be pre-created as a link by
  // another local user, and two instances starting together would write into the same one.
  if (auto written = core::WriteFileAtomic(path, EncodeDiscovery(file), 0600); !written) {
    return core::Fail(core::Errorf("httpserver: commit discovery: %w", written.error()));
  }
  return path;
}

core::Status RemoveDiscovery(const std::string& data_dir, std::string_view own_token) {
  std::string path = TRY(DiscoveryPath(data_dir));
  auto data = core::ReadFile(path);
  if (!data) {
    if (data.error().Is(core::kErrNotExist)) return core::Ok();
    return core::Fail(data.error());
  }
  if (auto file = DecodeDiscovery(*data)) {
    // A pid of 0, such as from a record without "pid", is treated as ours. A different pid means
    // another instance rewrote the file, so it stays.
    if (file->pid != 0 && file->pid != static_cast<long>(::getpid())) return core::Ok();
    // The token check only narrows removal when a token is given; an empty own_token removes any
    // record naming this pid.
    if (file->pid != 0 && !own_token.empty() && file->token != own_token) return core::Ok();
  }
  // ENOENT is tolerated because the file may disappear between the read and the unlink.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(core::Error::FromErrno("remove", path, errno));
  }
  return core::Ok();
}

}  // namespace velmdoc::pdftranslator::httpserver
