// A client of the MCP servers named in the profile's mcp.json: JSON-RPC 2.0 over a child's
// standard streams (one message per line) or over streamable HTTP, with initialisation, tool
// listing and tool calls. A server that fails to start, crashes or does not answer in time is
// reported and left out; the others go on.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentservice/tools.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::agentservice {

struct McpServerConfig {
  std::string name;
  std::string command;  // stdio servers
  std::vector<std::string> args;
  std::map<std::string, std::string> env;
  std::string url;  // HTTP servers
  std::map<std::string, std::string> headers;
};

// The servers of <profile>/mcp.json ("mcpServers"); none when the file is missing or unreadable.
std::vector<McpServerConfig> ReadMcpConfig(const std::string& profile_dir);

// One JSON-RPC exchange channel.
class McpTransport {
 public:
  virtual ~McpTransport() = default;
  // Sends a request (it carries "id") and returns its response message.
  virtual core::Result<nlohmann::json> Request(const core::Context& ctx,
                                               const nlohmann::json& msg) = 0;
  virtual core::Status Notify(const core::Context& ctx, const nlohmann::json& msg) = 0;
};

core::Result<std::unique_ptr<McpTransport>> StartStdioTransport(const McpServerConfig& config,
                                                                const std::string& working_dir);
std::unique_ptr<McpTransport> NewHttpTransport(const McpServerConfig& config);

struct McpTimeouts {
  std::chrono::milliseconds start{10000};
  std::chrono::milliseconds call{60000};
  // A server that started but did not answer in time is left out for this long: trying it at
  // every turn would cost every turn the start time-out. One that refuses at once is cheap to
  // try again, so a Zotero opened later is found by the next turn.
  std::chrono::milliseconds retry_after_time_out{300000};
};

// The connected servers and their tools, shared by the turns.
class McpHub {
 public:
  McpHub(std::vector<McpServerConfig> servers, std::string working_dir, McpTimeouts timeouts = {});
  ~McpHub();

  std::vector<std::string> Names() const;
  // Connects the servers not connected yet. A server that fails is one line in `problems` when
  // it becomes unavailable, not again while it stays so (it is tried again at every call, or
  // after `retry_after_time_out` when it did not answer in time).
  std::vector<Tool> Tools(const core::Context& ctx, std::vector<std::string>& problems);

 private:
  struct Server;
  std::shared_ptr<Server> Connect(const core::Context& ctx, const McpServerConfig& config,
                                  std::string& problem, bool& timed_out);

  const std::vector<McpServerConfig> configs_;
  const std::string working_dir_;
  const McpTimeouts timeouts_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Server>> servers_;                 // guarded by mu_
  std::map<std::string, bool> reported_down_;                              // guarded by mu_
  std::map<std::string, std::chrono::steady_clock::time_point> retry_at_;  // guarded by mu_
};

}  // namespace velmdoc::agentservice
