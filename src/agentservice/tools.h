// The tools the model may call. Each is a name, a description, a JSON schema of its input and a
// function; tools that write or run anything ask the user's permission first.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agentservice/confine.h"
#include "agentservice/model.h"
#include "core/context.h"
#include "core/result.h"

namespace velmdoc::agentservice {

struct ToolOutput {
  std::string content;
  bool is_error = false;
};

// What a running tool may use.
struct ToolEnv {
  core::Context ctx;
  const Confinement* files = nullptr;
  std::string app_data_dir;
  // Puts questions to the user and returns {question: answer}; fails when the turn ends first.
  std::function<core::Result<nlohmann::json>(const nlohmann::json& questions)> ask;
};

struct Tool {
  ToolSpec spec;
  bool needs_permission = false;
  std::function<ToolOutput(const ToolEnv& env, const nlohmann::json& input)> run;
};

// read_file, write_file, search_files, list_translations, read_translation, ask_user.
std::vector<Tool> BuiltinTools();

// Each tool module's entries.
std::vector<Tool> FileTools();
Tool SearchTool();
std::vector<Tool> TranslationTools();
Tool AskUserTool();

ToolOutput ToolError(std::string message);

}  // namespace velmdoc::agentservice
