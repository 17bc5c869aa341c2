// The agent service started as the application starts it (through the supervisor, with the
// private environment pointing at a scripted fake model), and a client of its HTTP API that
// reads a turn's events as they arrive.
#pragma once

#include <httplib.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "agent/supervisor.h"
#include "support/fake_agent_model.h"
#include "support/temp_dir.h"

namespace velmdoc::agentservice::testing {

enum class Protocol { kAnthropic, kOpenAI };

struct HarnessOptions {
  Protocol protocol = Protocol::kAnthropic;
  nlohmann::json mcp_servers = nlohmann::json::object();  // the "mcpServers" of mcp.json
  std::map<std::string, std::string> env;                 // added to the private environment
};

// A turn in progress: its events as they arrive.
class TurnStream {
 public:
  TurnStream(std::string base_url, std::string token, std::string path, std::string body);
  ~TurnStream();
  // The first event of `type` not taken yet (earlier ones of other types stay readable through
  // All); null after `ms` or when the stream ended without one.
  nlohmann::json WaitFor(const std::string& type, int ms = 20000);
  // Every event once the stream ended (waits up to `ms`).
  std::vector<nlohmann::json> All(int ms = 20000);
  int status();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;  // guarded by mu_
  std::size_t taken_ = 0;               // guarded by mu_
  bool ended_ = false;                  // guarded by mu_
  int status_ = 0;                      // guarded by mu_
  std::thread thread_;
};

class ServiceHarness {
 public:
  explicit ServiceHarness(HarnessOptions options = {});
  ~ServiceHarness();

  bool started() const { return started_; }
  std::string start_error() const { return start_error_; }
  velmdoc::testing::FakeAgentModel& model() { return model_; }
  const std::string& base_url() const { return base_url_; }
  const std::string& token() const { return token_; }
  const std::string& profile_dir() const { return profile_dir_; }
  std::string Path(const std::string& rel) const { return home_.Join(rel); }

  httplib::Result Get(const std::string& path, bool with_token = true);
  httplib::Result Post(const std::string& path, const nlohmann::json& body);
  httplib::Result Delete(const std::string& path);
  std::unique_ptr<TurnStream> Turn(const std::string& conversation, nlohmann::json fields);

 private:
  velmdoc::testing::TempDir home_;
  velmdoc::testing::FakeAgentModel model_;
  agent::Supervisor supervisor_;
  std::string profile_dir_;
  std::string base_url_;
  std::string token_;
  bool started_ = false;
  std::string start_error_;
};

// The first line a child writes to `fd` (without its newline).
std::string ReadFirstLine(int fd);

// The model id the harness configures.
inline constexpr const char* kModel = "fake-model";

}  // namespace velmdoc::agentservice::testing
