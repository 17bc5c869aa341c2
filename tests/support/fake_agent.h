// A runtime folder made of the fake agent service: "qorv" and "claude" copies of
// fakes/fake_agent_service with its control file "fake-agent.json" beside them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace velmdoc::testing {

struct FakeAgentRuntime {
  std::string dir;
  std::string entry;   // dir/qorv
  std::string claude;  // dir/claude

  // Replaces the control file (switches of tests/fakes/fake_agent_service.cc).
  void SetControl(const nlohmann::json& control) const;
  // The "what PID" lines the fake appended at each start.
  std::vector<std::pair<std::string, int>> Starts() const;
};

// Creates `dir` (with parents) and the runtime in it.
FakeAgentRuntime MakeFakeAgentRuntime(const std::string& dir,
                                      const nlohmann::json& control = nlohmann::json::object());

// The live processes whose executable is `exe` (a runtime's qorv or claude).
std::vector<int> ProcessesOf(const std::string& exe);

// True while /proc shows `pid` as a process that has not yet exited (zombies count as gone).
bool ProcessAlive(int pid);

}  // namespace velmdoc::testing
