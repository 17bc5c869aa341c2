// The fake CLI installed as "codex" and "claude" in a temp folder, a collector of turn events
// and a bounded wait for a process to be gone.
#pragma once

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cliagent/turns.h"
#include "support/temp_dir.h"

namespace velmdoc::cliagent::testing {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

class FakeCLIs {
 public:
  FakeCLIs() {
    for (const char* name : {"codex", "claude"}) {
      std::filesystem::create_symlink(VELMDOC_FAKES_DIR "/fake_cli", dir_.Join(name));
    }
  }
  std::string dir() const { return dir_.path(); }
  std::string Path(const std::string& name) const { return dir_.Join(name); }
  // One entry per start: {"pid", "args", "prompt"} and "grandchild" when one was spawned.
  std::vector<json> Starts() const {
    std::vector<json> out;
    std::ifstream in(dir_.Join("fake-cli.log"));
    for (std::string line; std::getline(in, line);) out.push_back(json::parse(line));
    return out;
  }
  std::function<core::Result<std::string>(const std::string&)> Finder() const {
    return [this](const std::string& name) -> core::Result<std::string> { return Path(name); };
  }

 private:
  velmdoc::testing::TempDir dir_;
};

// Every event of every turn, by turn ID.
class EventLog {
 public:
  void Add(const std::string& name, const json& payload) {
    std::string id = name.substr(std::string_view(kEventPrefix).size());
    {
      std::lock_guard lock(mu_);
      events_[id].push_back(payload);
    }
    cv_.notify_all();
  }
  std::function<void(const std::string&, const json&)> Sink() {
    return [this](const std::string& name, const json& payload) { Add(name, payload); };
  }
  // Waits until the turn has at least `n` events; false at the deadline.
  bool WaitCount(const std::string& id, std::size_t n, Clock::duration bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return events_[id].size() >= n; });
  }
  // Waits for the turn's final event ("error" or "turn_complete").
  bool WaitFinal(const std::string& id, Clock::duration bound) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, bound, [&] { return FinalCountLocked(id) > 0; });
  }
  std::vector<json> Events(const std::string& id) {
    std::lock_guard lock(mu_);
    return events_[id];
  }
  int FinalCount(const std::string& id) {
    std::lock_guard lock(mu_);
    return FinalCountLocked(id);
  }

 private:
  int FinalCountLocked(const std::string& id) {
    int n = 0;
    for (const auto& e : events_[id]) {
      n += e["type"] == "error" || e["type"] == "turn_complete";
    }
    return n;
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, std::vector<json>> events_;  // guarded by mu_
};

// True when `pid` has ended (or never existed) within `bound`: waits on a pidfd, never sleeps.
inline bool WaitGone(int pid, Clock::duration bound) {
  int fd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
  if (fd < 0) return errno == ESRCH;
  pollfd p{fd, POLLIN, 0};
  int ms = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(bound).count());
  int r = ::poll(&p, 1, ms);
  ::close(fd);
  return r == 1;
}

}  // namespace velmdoc::cliagent::testing
