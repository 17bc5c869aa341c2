// Research records survive SIGKILL: the service is killed while it writes, again and again;
// after every restart the records read back and every acknowledged write is there.
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
#include <thread>

#include "agent/layout.h"
#include "agent/supervisor.h"
#include "platform/process.h"
#include "service_harness.h"
#include "support/loopback_server.h"
#include "support/temp_dir.h"

namespace velmdoc::agentservice {
namespace {

using nlohmann::json;

constexpr int kKills = 200;

class Instance {
 public:
  Instance(const std::vector<std::string>& env, const std::string& workdir)
      : process_(platform::Command(VELMDOC_AGENT_BINARY,
                                   {"serve", "--host", "127.0.0.1", "--port", "0"})) {
    process_.options().env = env;
    process_.options().working_dir = workdir;
    process_.options().std_out = platform::Stdio::Pipe();
    process_.options().std_err = platform::Stdio::Null();
    if (!process_.Start()) return;
    std::string line = agentservice::testing::ReadFirstLine(process_.StdoutFd());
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

// One service in its own data folder, killed `rounds` times; the first broken promise, or "".
std::string KillLoop(int rounds, unsigned seed) {
  velmdoc::testing::TempDir home;
  auto secured = agent::SecurePrivateLayout(agent::NewLayout(home.Join(".velmdoc")));
  if (!secured) return secured.error().text();
  agent::ServiceConfig cfg;
  cfg.LocalToken = std::string(64, 'a');
  cfg.Models = {"fake-model"};
  cfg.DefaultModel = "fake-model";
  cfg.WorkspacesDir = secured->WorkspacesDir;
  cfg.OpenKestoEnv = {{"PATH", "/usr/bin:/bin"}, {"CLAUDE_CONFIG_DIR", secured->ProfileDir}};
  std::vector<std::string> env = agent::ServiceEnvironment(cfg);
  httplib::Headers auth = {{"Authorization", "Bearer " + cfg.LocalToken}};

  std::mt19937 rng(seed);
  std::vector<std::string> acknowledged;
  int seq = 0;
  for (int round = 0; round < rounds; ++round) {
    std::string where = " (round " + std::to_string(round) + ")";
    Instance service(env, secured->WorkspacesDir);
    if (service.port() <= 0) return "no handshake" + where;
    httplib::Client client("127.0.0.1", service.port());
    auto listed = client.Get("/v1/research/conversations/c", auth);
    if (!listed || listed->status != 200) return "records unreadable after a kill" + where;
    json messages = json::parse(listed->body, nullptr, false);
    if (!messages.is_object()) return "records answer is not JSON" + where;
    std::set<std::string> present;
    for (const auto& m : messages["repository"]["messages"]) present.insert(m.value("id", ""));
    for (const auto& id : acknowledged) {
      if (!present.contains(id)) return "acknowledged write " + id + " lost" + where;
    }

    // A writer that keeps writing; the kill lands while one of its writes is in flight.
    std::mutex mu;
    std::condition_variable cv;
    int acks = 0;              // guarded by mu
    bool writer_done = false;  // guarded by mu
    std::atomic<bool> stop = false;
    int first = seq;
    std::thread writer([&] {
      httplib::Client w("127.0.0.1", service.port());
      for (int i = first; !stop; ++i) {
        std::string id = "m" + std::to_string(i);
        json body = {{"message", {{"id", id}, {"text", std::string(200, 'x')}}},
                     {"projectId", "p"}};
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
  return "";
}

TEST(CrashSafetyTest, EveryAcknowledgedWriteSurvivesAKill) {
  // Independent services side by side: each restart mostly waits for the program to load.
  constexpr int kLanes = 4;
  // cpp-httplib's client builds function-local statics (its response-line regex) on first use,
  // behind a guard inside the uninstrumented library; one request before the lanes start makes
  // that construction happen before them, as TSan can see.
  velmdoc::testing::LoopbackServer warm_up;
  warm_up.Start();
  std::vector<std::string> errors(kLanes);
  std::vector<std::thread> lanes;
  for (int lane = 0; lane < kLanes; ++lane) {
    lanes.emplace_back(
        [lane, &errors] { errors[lane] = KillLoop(kKills / kLanes, 20261217u + lane); });
  }
  for (auto& t : lanes) t.join();
  for (int lane = 0; lane < kLanes; ++lane) EXPECT_EQ(errors[lane], "") << "lane " << lane;
}

}  // namespace
}  // namespace velmdoc::agentservice
