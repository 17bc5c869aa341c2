// Asking the user: questions with options, answered in the conversation pane.
#include "agentservice/tools.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

// Normalises each question before handing the list to env.ask: options becomes an empty array when
// it is absent or not an array, and multiSelect defaults to false. The answers go back to the
// model as their JSON text.
ToolOutput Ask(const ToolEnv& env, const json& input) {
  json questions = input.value("questions", json::array());
  // A missing questions key defaults to an empty array, so both cases give this error.
  if (!questions.is_array() || questions.empty()) return ToolError("questions are missing");
  for (auto& q : questions) {
    if (!q.is_object() || !q.contains("question") || !q["question"].is_string()) {
      return ToolError("each question needs its text");
    }
    if (!q.contains("options") || !q["options"].is_array()) q["options"] = json::array();
    q["multiSelect"] = q.value("multiSelect", false);
  }
  auto answers = env.ask(questions);
  if (!answers) return ToolError(answers.error().text());
  // false marks the output as a normal result; ToolError sets true.
  return {answers->dump(), false};
}

}  // namespace

Tool AskUserTool() {
  // In the schema, each option needs a label and each question needs its text.
  json option = {
      {"type", "object"},
      {"properties", {{"label", {{"type", "string"}}}, {"description", {{"type", "string"}}}}},
      {"required", {"label"}}};
  json question = {{"type", "object"},
                   {"properties",
                    {{"question", {{"type", "string"}}},
                     {"options", {{"type", "array"}, {"items", option}}},
                     {"multiSelect", {{"type", "boolean"}}}}},
                   {"required", {"question"}}};
  json schema = {{"type", "object"},
                 {"properties", {{"questions", {{"type", "array"}, {"items", question}}}}},
                 {"required", {"questions"}}};
  return Tool{
      {"ask_user", "Ask the user one or more questions, with options to choose from.", schema},
      false,
      Ask};
}

// The built-in set, in order: the file tools, search, the translation tools and then ask_user.
std::vector<Tool> BuiltinTools() {
  std::vector<Tool> tools = FileTools();
  tools.push_back(SearchTool());
  for (auto& t : TranslationTools()) tools.push_back(std::move(t));
  tools.push_back(AskUserTool());
  return tools;
}

}  // namespace velmdoc::agentservice
