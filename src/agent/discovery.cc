/*
 * Writes and removes the discovery record. WriteDiscovery validates the record, makes sure the
 * parent folder exists, and atomically replaces the file with an ordered JSON object stamped with
 * the current time. RemoveDiscovery deletes the file only while its "generation" still equals the
 * caller's, so a record written by another generation stays in place.
 */
#include "agent/discovery.h"

#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/gofmt.h"
#include "core/json_parse.h"
#include "core/time.h"

namespace velmdoc::agent {

core::Status WriteDiscovery(const std::string& path, const Discovery& record) {
  // The record is refused before anything touches the disk unless the protocol version is exactly
  // 1, every string is non-empty and the pid is positive.
  if (record.protocolVersion != 1 || record.baseUrl.empty() || record.token.empty() ||
      record.pid <= 0 || record.generation.empty()) {
    return core::Fail(core::Error("agent: incomplete discovery record"));
  }
  if (auto made = core::MakeDirs(core::DirName(path), 0700); !made) {
    return core::Fail(core::Errorf("agent: create discovery directory: %w", made.error()));
  }
  nlohmann::ordered_json j = {{"protocolVersion", record.protocolVersion},
                              {"baseUrl", record.baseUrl},
                              {"token", record.token},
                              {"pid", record.pid},
                              {"generation", record.generation},
                              {"updatedAt", core::FormatRFC3339Nano(core::Time::Now())}};
  // Keys are written in insertion order because the object is an ordered_json, and the file gets
  // mode 0600.
  if (auto written = core::WriteFileAtomic(path, j.dump(), 0600); !written) {
    return core::Fail(core::Errorf("agent: activate discovery file: %w", written.error()));
  }
  return core::Ok();
}

core::Status RemoveDiscovery(const std::string& path, const std::string& generation) {
  auto data = core::ReadFile(path);
  // A missing or unreadable file counts as success, because there is nothing of ours to remove.
  if (!data) return core::Ok();
  auto j = core::ParseExternalJSON(*data);
  if (!j.is_object()) return core::Ok();
  auto it = j.find("generation");
  if (it == j.end() || !it->is_string() || it->get<std::string>() != generation) {
    return core::Ok();
  }
  // ENOENT is tolerated, since the file may vanish between the read above and this unlink.
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
    auto cause = core::Error::FromErrno("remove", path, errno);
    return core::Fail(core::Errorf("agent: remove discovery file: %w", cause));
  }
  return core::Ok();
}

}  // namespace velmdoc::agent
