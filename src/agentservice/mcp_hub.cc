/*
 * Connects the configured MCP servers lazily and turns their listed tools into Tools for the
 * model. Tools connects each server under the hub's mutex with an initialize, initialized,
 * tools/list handshake. Every Tool it builds holds a shared pointer to its Server and calls
 * tools/call through it. A call that fails for any reason other than cancellation marks the server
 * broken, and the next Tools call reconnects it. A start time-out delays the next attempt, and
 * each period when a server is down is reported once.
 */
#include <atomic>
#include <utility>

#include "agentservice/mcp.h"
#include "core/gofmt.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

constexpr const char* kProtocolVersion = "2025-03-26";

// Tool names the model services accept: letters, digits, "_" and "-".
std::string SafeName(std::string_view name) {
  // Characters outside a-z, A-Z, 0-9, "_" and "-" become "_", and the result is cut to 64
  // characters: "mcp__docs__find.items" gives "mcp__docs__find_items".
  std::string out;
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '_' || c == '-';
    out += ok ? c : '_';
  }
  return out.substr(0, 64);
}

std::string ResultText(const json& result) {
  std::string out;
  // Text items are joined as they are and other items as their JSON, each followed by a newline;
  // structuredContent is used only when content yields nothing.
  for (const auto& item : result.value("content", json::array())) {
    if (item.value("type", "") == "text") {
      out += item.value("text", "");
    } else {
      out += item.dump();
    }
    out += "\n";
  }
  if (out.empty() && result.contains("structuredContent")) out = result["structuredContent"].dump();
  return out;
}

}  // namespace

struct McpHub::Server {
  McpServerConfig config;
  std::unique_ptr<McpTransport> transport;
  // Atomic because several tool calls on one server may run at once, and each needs its own
  // request id.
  std::atomic<int> next_id{1};
  std::atomic<bool> broken{false};
  json tools = json::array();

  core::Result<json> Call(const core::Context& ctx, const std::string& method, json params) {
    json msg = {
        {"jsonrpc", "2.0"}, {"id", next_id++}, {"method", method}, {"params", std::move(params)}};
    auto answer = transport->Request(ctx, msg);
    if (!answer) {
      // A server that died or stopped answering is started again by the next turn.
      if (!answer.error().Is(core::kErrCanceled)) broken = true;
      return core::Fail(answer.error());
    }
    if (answer->contains("error")) {
      return core::Fail(
          core::Errorf("%s", (*answer)["error"].value("message", std::string("error"))));
    }
    return answer->value("result", json::object());
  }
};

McpHub::McpHub(std::vector<McpServerConfig> servers, std::string working_dir, McpTimeouts timeouts)
    : configs_(std::move(servers)), working_dir_(std::move(working_dir)), timeouts_(timeouts) {}

McpHub::~McpHub() = default;

std::vector<std::string> McpHub::Names() const {
  std::vector<std::string> out;
  for (const auto& c : configs_) out.push_back(c.name);
  return out;
}

std::shared_ptr<McpHub::Server> McpHub::Connect(const core::Context& ctx,
                                                const McpServerConfig& config, std::string& problem,
                                                bool& timed_out) {
  auto server = std::make_shared<Server>();
  server->config = config;
  // url is preferred, so a config that has both never starts the command.
  if (!config.url.empty()) {
    server->transport = NewHttpTransport(config);
  } else if (!config.command.empty()) {
    auto started = StartStdioTransport(config, working_dir_);
    if (!started) {
      problem = started.error().text();
      return nullptr;
    }
    server->transport = std::move(*started);
  } else {
    problem = "neither a command nor a URL";
    return nullptr;
  }
  // One deadline covers the whole handshake, so a server that starts but stalls at any step is
  // timed out.
  auto start_ctx = core::Context::WithTimeout(ctx, timeouts_.start);
  auto connected = [&]() -> core::Status {
    json init = {{"protocolVersion", kProtocolVersion},
                 {"capabilities", json::object()},
                 {"clientInfo", {{"name", "velmdoc-agent"}, {"version", "1.0.0"}}}};
    TRY(server->Call(start_ctx, "initialize", init));
    TRY(server->transport->Notify(start_ctx,
                                  {{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}));
    json listed = TRY(server->Call(start_ctx, "tools/list", json::object()));
    server->tools = listed.value("tools", json::array());
    return core::Ok();
  }();
  // Cancelling the derived context releases it once the handshake is done.
  start_ctx.Cancel();
  if (!connected) {
    // Only a deadline counts as a time-out; a refusal leaves timed_out false, so the next turn
    // tries again.
    timed_out = connected.error().Is(core::kErrDeadlineExceeded);
    problem = timed_out ? "no answer in time" : connected.error().text();
    return nullptr;
  }
  return server;
}

std::vector<Tool> McpHub::Tools(const core::Context& ctx, std::vector<std::string>& problems) {
  // The lock is held across Connect, so a second caller waits until the handshakes finish.
  std::lock_guard lock(mu_);
  std::vector<Tool> tools;
  for (const auto& config : configs_) {
    // operator[] inserts an empty slot for a server not seen before.
    auto& server = servers_[config.name];
    // A broken server is dropped here and reconnected below.
    if (server && server->broken) server.reset();
    if (!server) {
      auto now = std::chrono::steady_clock::now();
      if (auto at = retry_at_.find(config.name); at != retry_at_.end() && now < at->second) {
        continue;
      }
      std::string problem;
      bool timed_out = false;
      server = Connect(ctx, config, problem, timed_out);
      if (!server) {
        if (timed_out) retry_at_[config.name] = now + timeouts_.retry_after_time_out;
        // A closed Zotero keeps its entry down for hours: one notice, not one per turn.
        if (!std::exchange(reported_down_[config.name], true)) {
          problems.push_back("MCP 服务 " + config.name + " 不可用: " + problem);
        }
        continue;
      }
    }
    // A working server clears its report flag and retry time, so its next failure is reported
    // again.
    reported_down_[config.name] = false;
    retry_at_.erase(config.name);
    for (const auto& t : server->tools) {
      std::string name = t.value("name", "");
      if (name.empty()) continue;
      // The copy keeps the Server alive during a running call even if servers_ later drops it as
      // broken.
      std::shared_ptr<Server> s = server;
      auto timeout = timeouts_.call;
      Tool tool;
      tool.spec = {SafeName("mcp__" + config.name + "__" + name), t.value("description", ""),
                   t.value("inputSchema", json{{"type", "object"}})};
      // Every MCP tool asks for permission before it runs.
      tool.needs_permission = true;
      tool.run = [s, name, timeout](const ToolEnv& env, const json& input) -> ToolOutput {
        auto call_ctx = core::Context::WithTimeout(env.ctx, timeout);
        auto result = s->Call(call_ctx, "tools/call", {{"name", name}, {"arguments", input}});
        call_ctx.Cancel();
        if (!result) {
          std::string why = result.error().Is(core::kErrDeadlineExceeded) ? "no answer in time"
                                                                          : result.error().text();
          return ToolError("MCP 服务 " + s->config.name + " 失败: " + why);
        }
        // The server's isError flag marks the output as an error without failing the call.
        return {ResultText(*result), result->value("isError", false)};
      };
      tools.push_back(std::move(tool));
    }
  }
  return tools;
}

}  // namespace velmdoc::agentservice
