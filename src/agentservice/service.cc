/*
 * Builds the service in a fixed order: it creates the workspaces folder with mode 0700 and opens
 * the records database inside it, then makes the model client and the MCP hub from the profile's
 * config. TurnDeps then gets pointers to those members, and InstallRoutes registers handlers over
 * them. The Service lives behind a unique_ptr, so those addresses stay stable. Start and Stop hand
 * over to the HTTP server, and the destructor stops it.
 */
#include "agentservice/service.h"

#include "core/files.h"

namespace velmdoc::agentservice {
namespace {

constexpr const char* kDatabaseName = "velmdoc-research.sqlite3";

net::ServerOptions ServerSettings() {
  net::ServerOptions o;
  // 16 << 20 is 16,777,216 bytes (16 MiB).
  o.max_body_bytes = 16 << 20;
  // Turns stream for as long as the model and the user's answers take.
  o.write_timeout = std::chrono::seconds(60);
  return o;
}

}  // namespace

Service::Service(Settings settings) : settings_(std::move(settings)), server_(ServerSettings()) {}

Service::~Service() { Stop(); }

core::Result<std::unique_ptr<Service>> Service::Open(Settings settings) {
  TRY(core::MakeDirs(settings.workspaces_dir, 0700));
  std::unique_ptr<Service> s(new Service(std::move(settings)));
  s->store_ = TRY(RecordStore::Open(core::JoinPath(s->settings_.workspaces_dir, kDatabaseName)));
  s->model_ = NewModelClient(s->settings_);
  McpTimeouts mcp_timeouts;
  // Zero or a negative value keeps the McpTimeouts default; context_tokens below is treated the
  // same way.
  if (s->settings_.mcp_start_timeout_ms > 0) {
    mcp_timeouts.start = std::chrono::milliseconds(s->settings_.mcp_start_timeout_ms);
  }
  s->mcp_ = std::make_unique<McpHub>(ReadMcpConfig(s->settings_.profile_dir),
                                     s->settings_.workspaces_dir, mcp_timeouts);
  s->deps_.settings = &s->settings_;
  s->deps_.store = s->store_.get();
  s->deps_.model = s->model_.get();
  s->deps_.mcp = s->mcp_.get();
  s->deps_.interactions = &s->interactions_;
  s->deps_.attachments_dir = core::JoinPath(s->settings_.workspaces_dir, "attachments");
  if (s->settings_.context_tokens > 0) s->deps_.limits.context_tokens = s->settings_.context_tokens;
  InstallRoutes(s->server_, s->settings_, *s->store_, *s->mcp_, s->interactions_, s->deps_);
  return s;
}

core::Status Service::Start() { return server_.Start(); }

void Service::Stop() { server_.Stop(); }

}  // namespace velmdoc::agentservice
