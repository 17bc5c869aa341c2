// Turns the JSON lines of one CLI turn into the page's turn events:
//   {"type":"session","sessionId"}  {"type":"text_delta","text"}  {"type":"thinking_delta","text"}
//   {"type":"usage","inputTokens","outputTokens"}
//   {"type":"tool_start","toolId","name","input"}
//   {"type":"tool_result","toolId","content","isError"}
// The final "error" or "turn_complete" is the turn's to send: the normaliser only remembers
// whether the CLI reported the end of its turn and what it said went wrong.
#pragma once

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cliagent/arguments.h"

namespace velmdoc::cliagent {

class Normaliser {
 public:
  explicit Normaliser(Runtime runtime) : runtime_(runtime) {}

  // The events one decoded line gives, in order; lines of other types give none.
  std::vector<nlohmann::json> Line(const nlohmann::json& line);

  // The CLI sent its end-of-turn line (codex "turn.completed"/"turn.failed", claude "result").
  bool final_seen() const { return final_seen_; }
  // What the CLI itself reported as the failure of the turn; empty when it reported none.
  const std::string& failure() const { return failure_; }

 private:
  void Codex(const nlohmann::json& line, std::vector<nlohmann::json>& out);
  void CodexItem(const std::string& type, const nlohmann::json& item,
                 std::vector<nlohmann::json>& out);
  void Claude(const nlohmann::json& line, std::vector<nlohmann::json>& out);
  void ClaudeResult(const nlohmann::json& line, std::vector<nlohmann::json>& out);
  void Text(const std::string& type, const std::string& text, std::vector<nlohmann::json>& out);

  Runtime runtime_;
  bool final_seen_ = false;
  bool text_seen_ = false;
  std::string failure_;
  std::set<std::string> tools_started_;
};

}  // namespace velmdoc::cliagent
