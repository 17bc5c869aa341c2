// The runtime the conversation pane answers with (built-in service, codex or claude), the
// installed command-line agents and their turns.
#include "app/app_cli_agents.h"

#include "core/gofmt.h"
#include "core/strings.h"

namespace velmdoc::app {
namespace {

using nlohmann::json;

// Fixed display text for one runtime. The missing field is the error shown when the runtime is
// unavailable, and it is empty for the built-in entry because that entry is always reported as
// available.
struct RuntimeText {
  const char* id;
  const char* name;
  const char* description;
  const char* missing;
};

constexpr RuntimeText kBuiltin{"builtin", "内置 Velmpilot",
                               "使用 Velmdoc 内置科研 Agent 服务，支持完整工具链与模型自定义", ""};
// The command-line runtimes, probed on every GetAgentRuntimes call and listed in this order after
// the built-in entry. Each id is also the executable name that FindCLIExecutable searches for.
constexpr RuntimeText kCLIs[] = {
    {"codex", "Codex CLI (全局)",
     "使用系统全局安装的 codex CLI，无缝接入个人 ChatGPT / OpenAI 额度",
     "未检测到系统安装的 codex CLI，可通过 npm i -g @openai/codex 或 homebrew 安装"},
    {"claude", "Claude Code CLI (全局)",
     "使用系统全局安装的 claude CLI，接入 Claude Pro/Team 额度与个人配置",
     "未检测到系统安装的 claude CLI，可通过 npm i -g @anthropic-ai/claude-code 安装"},
};

// Builds one entry of the runtimes list. The "error" key is added only when the runtime is
// unavailable, so available entries carry no error field.
json RuntimeInfo(const RuntimeText& t, bool available, const std::string& version,
                 const std::string& path) {
  json info{{"id", t.id},         {"name", t.name}, {"available", available},
            {"version", version}, {"path", path},   {"description", t.description}};
  if (!available) info["error"] = t.missing;
  return info;
}

}  // namespace

json App::GetAgentRuntimes() {
  config::Config cfg = GetConfig();
  agent::Status status = agent_.AgentStatus();
  // The version falls back from the agent version to the installed resource version and then to
  // the literal placeholder. For example, an empty agent version with an installed version of
  // "1.2" reports "1.2".
  std::string builtin_version = !status.InstalledAgentVersion.empty() ? status.InstalledAgentVersion
                                : !status.InstalledVersion.empty()    ? status.InstalledVersion
                                                                      : "内置";
  json runtimes = json::array({RuntimeInfo(kBuiltin, true, builtin_version, "")});
  for (const auto& cli : kCLIs) {
    auto path = cliagent::FindCLIExecutable(cli.id, cliagent::ProcessEnvironment());
    // Without an executable, the probe is skipped and an empty successful result is used. A
    // runtime counts as available only when its path is found and its probe succeeds, so a binary
    // whose probe fails is listed with its path but as unavailable and without a version.
    auto version = path ? cli_versions_.Probe(*path) : core::Result<std::string>("");
    runtimes.push_back(RuntimeInfo(cli, path && version, version.value_or(""), path.value_or("")));
  }
  // An empty stored runtime means the built-in one.
  return {{"current", cfg.AgentRuntime.empty() ? "builtin" : cfg.AgentRuntime},
          {"runtimes", std::move(runtimes)}};
}

core::Status App::SetAgentRuntime(const std::string& requested) {
  // The input is trimmed and lower-cased before the check, so " Codex " is accepted and stored as
  // "codex".
  const std::string id = core::AsciiLower(core::TrimSpace(requested));
  if (id != "builtin" && id != "codex" && id != "claude") {
    return core::Fail(core::Errorf("不支持的 Agent 运行环境: %s", id));
  }
  config::Config cfg = GetConfig();
  cfg.AgentRuntime = id;
  if (auto saved = config::Save(cfg); !saved) {
    return core::Fail(core::Errorf("保存 Agent 配置失败: %w", saved.error()));
  }
  // The change event is emitted only after the configuration is saved, so listeners never see a
  // runtime that was not persisted.
  Emit("velmdoc:agent-runtime-changed", {{"runtime", id}});
  return core::Ok();
}

void BindCLIAgents(App& app, bridge::Registry& r, std::string_view service) {
  r.Bind(service, "GetAgentRuntimes", [&app] { return app.GetAgentRuntimes(); });
  r.Bind(service, "SetAgentRuntime", [&app](std::string id) { return app.SetAgentRuntime(id); });
  // Turn, runtime, prompt, conversation, project and session: the conversation and project
  // are accepted for the page's sake and not used.
  r.Bind(service, "RunCLIAgentTurn",
         [&app](std::string turn_id, std::string runtime, std::string prompt, std::string,
                std::string, std::string session_id) {
           return app.CLITurns().Run(
               {std::move(turn_id), std::move(runtime), std::move(prompt), std::move(session_id)});
         });
  r.Bind(service, "CancelCLIAgentTurn",
         [&app](std::string turn_id) { app.CLITurns().Cancel(turn_id); });
}

}  // namespace velmdoc::app
