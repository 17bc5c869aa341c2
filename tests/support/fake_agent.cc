/*
 * Builds a folder holding two copies of the fake agent executable plus its JSON control file,
 * reads back the start log the fake writes there, and finds live processes by scanning /proc.
 * Tests make the runtime with MakeFakeAgentRuntime and change its behaviour later with SetControl.
 * They pass the entry or claude path to ProcessesOf to see which copies still run.
 */
#include "support/fake_agent.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "support/temp_dir.h"

namespace velmdoc::testing {

void FakeAgentRuntime::SetControl(const nlohmann::json& control) const {
  WriteAll(dir + "/fake-agent.json", control.dump());
}

std::vector<std::pair<std::string, int>> FakeAgentRuntime::Starts() const {
  std::vector<std::pair<std::string, int>> out;
  std::ifstream in(dir + "/fake-agent.starts");
  std::string what;
  int pid = 0;
  while (in >> what >> pid) out.emplace_back(what, pid);
  return out;
}

FakeAgentRuntime MakeFakeAgentRuntime(const std::string& dir, const nlohmann::json& control) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  FakeAgentRuntime rt{dir, dir + "/qorv", dir + "/claude"};
  for (const auto& target : {rt.entry, rt.claude}) {
    fs::copy_file(VELMDOC_FAKE_AGENT, target, fs::copy_options::overwrite_existing);
  }
  rt.SetControl(control);
  return rt;
}

std::vector<int> ProcessesOf(const std::string& exe) {
  namespace fs = std::filesystem;
  std::vector<int> out;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    // Only all-digit names under /proc are processes, so entries such as self are skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::error_code link_ec;
    // The error_code form keeps an unreadable exe link, as for another user's process, from
    // throwing; such entries are skipped.
    fs::path target = fs::read_symlink(entry.path() / "exe", link_ec);
    int pid = std::stoi(name);
    if (!link_ec && target.string() == exe && ProcessAlive(pid)) out.push_back(pid);
  }
  return out;
}

bool ProcessAlive(int pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  if (!stat) return false;
  std::string line;
  std::getline(stat, line);
  // The command name in stat is in parentheses and may itself contain ')', so the last ')' is
  // taken; the state letter sits two characters after it.
  std::size_t paren = line.rfind(')');
  if (paren == std::string::npos || paren + 2 >= line.size()) return false;
  char state = line[paren + 2];
  return state != 'Z' && state != 'X';
}

}  // namespace velmdoc::testing
