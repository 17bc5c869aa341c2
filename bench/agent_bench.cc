// velmdoc-agent's overhead on a turn: the time from sending a turn to its "turn_complete" minus
// the time the same fake model takes to answer the same reply directly, over many turns
// (median, p95); and the service's memory at idle (RSS and PSS from /proc).
//
//   agent_bench [TURNS]
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agent/environment.h"
#include "agent/supervisor.h"
#include "support/fake_agent_model.h"
#include "support/temp_dir.h"

namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Converts a steady-clock span to fractional milliseconds, so turns shorter than a millisecond
// keep their precision.
double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[static_cast<std::size_t>(p * static_cast<double>(v.size() - 1))];
}

// Returns the number after the first line of /proc/PID/FILE that starts with key. For "VmRSS:
// 5120 kB", atol skips the spaces and stops at " kB", giving 5120. Returns -1 when the file or the
// key is absent.
long ProcKb(int pid, const char* file, const char* key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  }
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace velmdoc;
  // TURNS defaults to 100.
  int turns = argc > 1 ? std::atoi(argv[1]) : 100;
  testing::TempDir home;
  testing::FakeAgentModel model;
  if (!model.Start()) return 1;
  agent::Layout layout = *agent::SecurePrivateLayout(agent::NewLayout(home.Join(".velmdoc")));
  auto env = agent::BuildOpenKestoEnvironment(model.base_url(), "sk-bench", {"m"}, "m",
                                              {"PATH=/usr/bin:/bin"}, layout);
  std::string token = *agent::NewLocalToken();
  agent::ServiceConfig cfg{VELMDOC_AGENT_BINARY,
                           VELMDOC_AGENT_BINARY,
                           token,
                           {"m"},
                           "m",
                           layout.ProfileDir,
                           layout.WorkspacesDir,
                           *env,
                           layout.DiscoveryPath};
  agent::Supervisor supervisor;
  if (auto started = supervisor.Start(core::Context::Background(), cfg); !started) {
    std::fprintf(stderr, "start: %s\n", started.error().text().c_str());
    return 1;
  }
  agent::ServiceStatus status = supervisor.Status();
  int port = std::stoi(status.baseUrl.substr(status.baseUrl.rfind(':') + 1));
  // Taken before any turn, as the idle baseline that the figure after the loop is compared with.
  std::printf("idle after start: RSS %ld kB, PSS %ld kB\n", ProcKb(status.pid, "status", "VmRSS:"),
              ProcKb(status.pid, "smaps_rollup", "Pss:"));

  const std::string reply = "A short answer of a few words, streamed in pieces.";
  httplib::Client direct("127.0.0.1", std::stoi(model.base_url().substr(17)));
  httplib::Client service("127.0.0.1", port);
  httplib::Headers auth = {{"Authorization", "Bearer " + token}};
  std::vector<double> model_ms, turn_ms;
  for (int i = 0; i < turns; ++i) {
    // Each request consumes one scripted reply, so the script is set again before the direct call
    // and before the turn, and both get the same text.
    model.Script({testing::ScriptedReply::Text(reply)});
    json body = {{"model", "m"}, {"stream", true}, {"messages", json::array()}};
    auto t0 = Clock::now();
    auto r = direct.Post("/v1/messages", body.dump(), "application/json");
    model_ms.push_back(Ms(Clock::now() - t0));
    if (!r) return 1;

    model.Script({testing::ScriptedReply::Text(reply)});
    json turn = {{"protocolVersion", 1},
                 {"turnId", "t" + std::to_string(i)},
                 {"prompt", "q"},
                 {"model", "m"},
                 {"permissionMode", "auto"}};
    auto t1 = Clock::now();
    auto res = service.Post("/v1/conversations/bench/turns", auth, turn.dump(), "application/json");
    turn_ms.push_back(Ms(Clock::now() - t1));
    // A turn counts only if its body contains "turn_complete"; any other outcome ends the run with
    // exit code 1.
    if (!res || res->body.find("turn_complete") == std::string::npos) {
      std::fprintf(stderr, "turn %d failed\n", i);
      return 1;
    }
  }
  std::vector<double> overhead;
  // Each turn is paired with the direct call made just before it in the same iteration. The median
  // of these differences is not in general the difference of the two medians.
  for (int i = 0; i < turns; ++i) overhead.push_back(turn_ms[i] - model_ms[i]);
  std::printf("turns: %d\n", turns);
  std::printf("model alone: median %.2f ms, p95 %.2f ms\n", Percentile(model_ms, 0.5),
              Percentile(model_ms, 0.95));
  std::printf("turn:        median %.2f ms, p95 %.2f ms\n", Percentile(turn_ms, 0.5),
              Percentile(turn_ms, 0.95));
  std::printf("overhead:    median %.2f ms, p95 %.2f ms\n", Percentile(overhead, 0.5),
              Percentile(overhead, 0.95));
  // The same two readings as at start, so the growth from handling the turns can be read off.
  std::printf("idle after turns: RSS %ld kB, PSS %ld kB\n", ProcKb(status.pid, "status", "VmRSS:"),
              ProcKb(status.pid, "smaps_rollup", "Pss:"));
  core::IgnoreError(supervisor.Stop(core::Context::Background()), "the tree is killed either way");
  return 0;
}
