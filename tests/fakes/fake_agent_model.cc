// The scripted model service of the agent service's tests as a program, for end-to-end runs:
//
//   fake_agent_model --script FILE
//
// FILE is a JSON array of replies, one per model request in order: {"thinking", "text",
// "tool": {"name", "input"}, "status", "message"} (see support/fake_agent_model.h). It speaks both
// /v1/messages and /v1/chat/completions, answers GET /__requests with the request bodies seen so
// far, prints "fake_agent_model: listening on http://127.0.0.1:PORT" first and serves until
// SIGTERM/SIGINT or until its parent exits.
#include "support/fake_agent_model.h"

#include <signal.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "core/files.h"
#include "platform/process.h"

namespace {

using nlohmann::json;
using velmdoc::testing::ScriptedReply;

ScriptedReply ReplyFrom(const json& j) {
  ScriptedReply r;
  r.status = j.value("status", 0);
  r.error_message = j.value("message", "");
  r.thinking = j.value("thinking", "");
  r.text = j.value("text", "");
  if (auto tool = j.find("tool"); tool != j.end() && tool->is_object()) {
    r.tool_name = tool->value("name", "");
    r.tool_input = tool->value("input", json::object());
  }
  return r;
}

bool LoadScript(const char* path, std::vector<ScriptedReply>* out) {
  auto bytes = velmdoc::core::ReadFile(path);
  if (!bytes) return false;
  json script = json::parse(*bytes, nullptr, false);
  if (!script.is_array()) return false;
  for (const auto& item : script) {
    if (item.is_object()) out->push_back(ReplyFrom(item));
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  const char* script_path = nullptr;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--script") == 0) script_path = argv[i + 1];
  }
  std::vector<ScriptedReply> script;
  if (script_path == nullptr || !LoadScript(script_path, &script)) {
    std::fprintf(stderr, "fake_agent_model: --script FILE with a JSON array is required\n");
    return 2;
  }
  // Blocked before any thread starts, so that only sigwait below receives them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  velmdoc::platform::TerminateWhenParentExits();

  velmdoc::testing::FakeAgentModel model;
  if (!model.Start()) {
    std::fprintf(stderr, "fake_agent_model: cannot listen\n");
    return 1;
  }
  model.Script(std::move(script));
  std::printf("fake_agent_model: listening on %s\n", model.base_url().c_str());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&stop, &sig);
  model.Stop();
  return 0;
}
