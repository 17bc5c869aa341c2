// A stand-in for a model service on loopback that speaks both the Anthropic Messages
// (/v1/messages) and the OpenAI Chat Completions (/v1/chat/completions) streaming protocols and
// answers each request with the next reply of a script: streamed thinking and text, a tool
// call (well-formed or not), an error status, or an answer held until the client goes away.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmdoc::testing {

struct ScriptedReply {
  int status = 0;  // answer this HTTP status with an error body instead
  std::string error_message;
  std::string thinking;
  std::string text;  // streamed in pieces of a few characters
  std::string tool_name;
  nlohmann::json tool_input = nlohmann::json::object();
  std::string raw_tool_input;  // sent as the arguments text when set (e.g. broken JSON)
  bool hang = false;           // send nothing until Release, Stop or the client leaves

  static ScriptedReply Text(std::string text) {
    ScriptedReply r;
    r.text = std::move(text);
    return r;
  }
  static ScriptedReply Tool(std::string name, nlohmann::json input) {
    ScriptedReply r;
    r.tool_name = std::move(name);
    r.tool_input = std::move(input);
    return r;
  }
  static ScriptedReply Status(int status, std::string message) {
    ScriptedReply r;
    r.status = status;
    r.error_message = std::move(message);
    return r;
  }
};

class FakeAgentModel {
 public:
  FakeAgentModel();
  ~FakeAgentModel();  // Stop()
  FakeAgentModel(const FakeAgentModel&) = delete;
  FakeAgentModel& operator=(const FakeAgentModel&) = delete;

  bool Start();
  void Stop();
  std::string base_url() const;  // "http://127.0.0.1:<port>"

  // Replaces the script; once it is used up every request gets the text "(script ended)".
  void Script(std::vector<ScriptedReply> replies);
  void Release();
  // Request bodies in arrival order, with "path" added.
  std::vector<nlohmann::json> Requests() const;
  // Blocks until `n` requests arrived or `ms` pass; true when they did.
  bool WaitForRequests(std::size_t n, int ms) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmdoc::testing
