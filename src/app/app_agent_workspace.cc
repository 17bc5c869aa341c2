// The agent's dialogs: MCP import, research context, skills folder.
#include "app/app.h"
#include "platform/shell.h"

namespace velmdoc::app {

// A missing framework and a cancelled dialog both give an empty list without an error; only the
// first chosen file is imported.
core::Result<std::vector<std::string>> App::AgentImportMCP() {
  desktop::Application* framework = Framework();
  if (framework == nullptr) return std::vector<std::string>{};
  desktop::OpenDialogOptions options;
  options.title = "导入 MCP 配置（mcpServers JSON）";
  options.filters = {{"JSON", "*.json"}};
  auto chosen = framework->dialogs().OpenFiles(options);
  if (chosen.empty()) return std::vector<std::string>{};
  return agent_.ImportMCPFile(chosen.front());
}

// File mode returns the dialog's picks with no filter. Folder mode returns the folder alone, or an
// empty list on cancel.
std::vector<std::string> App::AgentSelectContext(bool directory_mode) {
  if (!directory_mode) return FilesDialog("添加研究上下文", {});
  std::string folder = FolderDialog("添加研究上下文");
  if (folder.empty()) return {};
  return {folder};
}

// A failure to prepare or create the folder returns before anything is opened.
core::Status App::AgentOpenSkills() {
  std::string skills = TRY(agent_.SkillsFolder());
  return platform::OpenWithDefault(skills);
}

}  // namespace velmdoc::app
