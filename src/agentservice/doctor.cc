/*
 * Checks for "doctor" whether a records database can be created in the workspace and how the model
 * endpoint answers, and returns both as one JSON object. Only the database check decides "status";
 * the endpoint state is reported without changing it.
 */
#include "agentservice/doctor.h"

#include <unistd.h>

#include <cstdlib>

#include "agentservice/model.h"
#include "agentservice/records.h"
#include "cmdline/version.h"
#include "core/files.h"
#include "net/http.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The records database opens (and is created) in a scratch folder of the workspace.
std::string StoreProblem() {
  std::string base = Env("QORV_WORKSPACES_DIR");
  if (base.empty()) base = Env("TMPDIR").empty() ? "/tmp" : Env("TMPDIR");
  // A folder named by process id keeps concurrent checks apart; its base is QORV_WORKSPACES_DIR,
  // else TMPDIR, else /tmp.
  std::string dir = core::JoinPath(base, ".velmdoc-agent-doctor-" + std::to_string(::getpid()));
  if (auto made = core::MakeDirs(dir, 0700); !made) return made.error().text();
  std::string path = core::JoinPath(dir, "check.sqlite3");
  std::string problem;
  {
    auto store = RecordStore::Open(path);
    if (!store) problem = store.error().text();
  }
  // SQLite's WAL and shared-memory side files are removed too, so the folder is empty and rmdir
  // can delete it.
  for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((path + suffix).c_str());
  ::rmdir(dir.c_str());
  return problem;
}

json ModelEndpoint(const core::Context& ctx) {
  std::string base = Env("ANTHROPIC_BASE_URL");
  if (base.empty()) return {{"state", "not-configured"}};
  net::Request req;
  req.url = VersionedURL(base, "models");
  std::string key = Env("ANTHROPIC_AUTH_TOKEN");
  // The token is sent in both header forms, so an endpoint expecting either one accepts it.
  req.headers = {
      {"Authorization", "Bearer " + key}, {"x-api-key", key}, {"anthropic-version", "2023-06-01"}};
  req.timeout = std::chrono::seconds(5);
  req.max_response_bytes = 1 << 20;
  req.cut_at_max = true;
  req.follow_redirects = false;
  auto res = net::Client().Do(ctx, std::move(req));
  if (!res) return {{"state", "unreachable"}, {"url", VersionedURL(base, "models")}};
  // Only 401 and 403 count as refused; any other status, even 500, counts as reachable because
  // something answered.
  if (res->status == 401 || res->status == 403)
    return {{"state", "refused"}, {"status", res->status}};
  return {{"state", "reachable"}, {"status", res->status}};
}

}  // namespace

json Doctor(const core::Context& ctx) {
  std::string problem = StoreProblem();
  json out = {{"status", problem.empty() ? "ok" : "broken"},
              {"qorvVersion", std::string(cmdline::kAppVersion)},
              {"claudeCodeVersion", ""},
              {"modelEndpoint", ModelEndpoint(ctx)}};
  if (!problem.empty()) out["error"] = problem;
  return out;
}

}  // namespace velmdoc::agentservice
