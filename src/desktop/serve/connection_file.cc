/*
 * Keeps a JSON record of the server's port, token, process id and URL in the data folder; removal
 * deletes it only when it is unreadable as a record for another process.
 */
#include "desktop/serve/connection_file.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <nlohmann/json.hpp>

#include "core/files.h"
#include "core/json_parse.h"

namespace velmdoc::desktop::serve {

core::Status WriteConnectionFile(const std::string& data_dir, int port, const std::string& token,
                                 const std::string& url) {
  // The folder at 0700 and the file at 0600 keep the token to its owner; the atomic write means no
  // reader sees half a record.
  TRY_WRAP(core::MakeDirs(data_dir, 0700), "serve: connection file");
  nlohmann::ordered_json record = {
      {"port", port}, {"token", token}, {"pid", static_cast<int>(::getpid())}, {"url", url}};
  std::string path = core::JoinPath(data_dir, kConnectionFileName);
  TRY_WRAP(core::WriteFileAtomic(path, record.dump() + "\n", 0600), "serve: connection file");
  return core::Ok();
}

core::Status RemoveConnectionFile(const std::string& data_dir) {
  std::string path = core::JoinPath(data_dir, kConnectionFileName);
  auto content = core::ReadFile(path);
  if (!content) {
    // An absent file counts as already removed.
    if (content.error().Is(core::kErrNotExist)) return core::Ok();
    return core::Fail(core::Error::Wrap("serve: connection file", content.error()));
  }
  auto record = core::ParseExternalJSON(*content);
  // A record naming another nonzero process id is left in place; a record that does not parse,
  // lacks a pid or has pid 0 is removed.
  if (record.is_object()) {
    auto pid = record.find("pid");
    if (pid != record.end() && pid->is_number_integer() && pid->get<long long>() != 0 &&
        pid->get<long long>() != ::getpid()) {
      return core::Ok();
    }
  }
  // A file removed in between is not an error.
  if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
    return core::Fail(
        core::Error::Wrap("serve: connection file", core::Error::FromErrno("remove", path, errno)));
  }
  return core::Ok();
}

}  // namespace velmdoc::desktop::serve
