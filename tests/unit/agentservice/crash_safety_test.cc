// Research records survive SIGKILL: the service is killed while it writes, again and again;
// after every restart the records read back and every acknowledged write is there.
#include <gtest/gtest.h>
#include <signal.h>

#include <httplib.h>

#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <set>
#include <random>
#include <thread>

#include "agent/layout.h"
#include "agent/supervisor.h"
#include "platform/process.h"
#include "support/temp_dir.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

constexpr int kKills = 200;

class Instance {
 public:
  Instance(const std::vector<std::string>& env, const std::string& workdir)
      : process_(platform::Command(VELMDOC_AGENT_BINARY, {"serve", "--host", "127.0.0.1", "--port", "0"})) {
    process_.options().env = env;
    process_.options().working_dir = workdir;
    process_.options().std_out = platform::Stdio::Pipe();
    process_.options().std_err = platform::Stdio::Null();
    if (!process_.Start()) return;
    std::string line;
    char c;
    while (::read(process_.StdoutFd(), &c, 1) == 1 && c != '\n') line += c;
    json ready = json::parse(line, nullptr, false);
    if (ready.is_object()) port_ = ready.value("port", 0);
  }
  ~Instance() { Kill(); }
  int port() const { return port_; }
  void Kill() {
    if (!process_.Started() || process_.Status()) return;
    ::kill(process_.Pid(), SIGKILL);
    core::IgnoreError(process_.Wait(), "killed on purpose");
  }

 private:
  platform::Process process_;
  int port_ = 0;
};

TEST(CrashSafetyTest, EveryAcknowledgedWriteSurvivesAKill) {
  testing::TempDir home;
  agent::Layout layout = *agent::SecurePrivateLayout(agent::NewLayout(home.Join(".velmdoc")));
  agent::ServiceConfig cfg;
  cfg.LocalToken = std::string(64, 'a');
  cfg.Models = {"fake-model"};
  cfg.DefaultModel = "fake-model";
  cfg.WorkspacesDir = layout.WorkspacesDir;
  cfg.OpenKestoEnv = {{"PATH", "/usr/bin:/bin"}, {"CLAUDE_CONFIG_DIR", layout.ProfileDir}};
  std::vector<std::string> env = agent::ServiceEnvironment(cfg);
  httplib::Headers auth = {{"Authorization", "Bearer " + cfg.LocalToken}};

  std::mt19937 rng(20261217);
  std::vector<std::string> acknowledged;
  int seq = 0;
  for (int round = 0; round < kKills; ++round) {
    Instance service(env, layout.WorkspacesDir);
    ASSERT_GT(service.port(), 0) << "round " << round;
    httplib::Client client("127.0.0.1", service.port());

    auto listed = client.Get("/v1/research/conversations/c", auth);
    ASSERT_TRUE(listed) << "round " << round;
    ASSERT_EQ(listed->status, 200) << listed->body;
    json messages = json::parse(listed->body)["repository"]["messages"];
    std::set<std::string> present;
    for (const auto& m : messages) present.insert(m.value("id", ""));
    for (const auto& id : acknowledged) ASSERT_TRUE(present.contains(id)) << id << " lost in round " << round;

    // A writer that keeps writing; the kill lands while one of its writes is in flight.
    int acks = 0;             // guarded by mu
    bool writer_done = false;  // guarded by mu
    std::mutex mu;
    std::condition_variable cv;
    std::atomic<bool> stop = false;
    int first = seq;
    std::thread writer([&] {
      httplib::Client w("127.0.0.1", service.port());
      for (int i = first; !stop; ++i) {
        std::string id = "m" + std::to_string(i);
        json body = {{"message", {{"id", id}, {"text", std::string(200, 'x')}}}, {"projectId", "p"}};
        auto res = w.Post("/v1/research/conversations/c", auth, body.dump(), "application/json");
        std::lock_guard lock(mu);
        if (!res || res->status != 200) break;
        acknowledged.push_back(id);
        ++acks;
        cv.notify_all();
      }
      std::lock_guard lock(mu);
      writer_done = true;
      cv.notify_all();
    });
    int wanted = 1 + static_cast<int>(rng() % 4);
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, std::chrono::seconds(20), [&] { return acks >= wanted || writer_done; });
    }
    service.Kill();
    stop = true;
    writer.join();
    seq = first + acks + 1;
  }
  EXPECT_GE(acknowledged.size(), static_cast<std::size_t>(kKills));
}

}  // namespace
}  // namespace velmdoc::agentservice
