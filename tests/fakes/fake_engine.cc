// A stand-in for the PDF translation engine: speaks "/health", "/v1/translate", "/v1/cancel"
// on VELMDOC_ENGINE_HOST:VELMDOC_ENGINE_PORT, writes progress.json and the requested PDFs.
//
//   fake_engine --control FILE      (or VELMDOC_FAKE_ENGINE_CONTROL=FILE)
//
// FILE (JSON, read at start and for every translate request) chooses the behaviour:
//   "startup": "exit"            exit with status 3 before listening
//   "healthStatus": N            "/health" answers N (default 200)
//   "spawnChild": true           start a grandchild that sleeps (to check tree kills)
//   "progress": [{stage, percent, detail}, ...]   written to progress.json in order
//   "waitForRelease": true       after progress step i wait for the file "release-<i>" in the
//                                job directory (with no steps: for "release")
//   "holdMs": N                  keep working N ms before answering
//   "ignoreCancel": true         "/v1/cancel" is answered but has no effect
//   "skipBilingual": true        never write bilingual.pdf
//   "status": N, "body": "..."   the answer to "/v1/translate" (default 200 {"ok":true})
// Every event is appended as one JSON line to FILE + ".events": start (with the VELMDOC_*
// environment and whether any variable holds the secret named by "secret"), grandchild,
// translate (with the request body), cancel.
// The fake exits when its parent goes away, and after five minutes in any case.
#include <fcntl.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "support/fixtures.h"

extern char** environ;

namespace {

using nlohmann::json;

std::string g_control_path;
std::mutex g_mu;
std::set<std::string> g_cancelled;  // guarded by g_mu

json ReadControl() {
  std::ifstream in(g_control_path);
  std::stringstream ss;
  ss << in.rdbuf();
  json j = json::parse(ss.str(), nullptr, false);
  return j.is_object() ? j : json::object();
}

void AppendEvent(const json& event) {
  std::string line = event.dump() + "\n";
  int fd =
      ::open((g_control_path + ".events").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, line.data(), line.size());
  ::close(fd);
}

bool WriteFile(const std::string& path, const std::string& data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return static_cast<bool>(out);
}

bool FileExists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

bool Cancelled(const std::string& job_id) {
  std::lock_guard lock(g_mu);
  return g_cancelled.count(job_id) > 0;
}

// Waits (polling, this is a stand-in) until `ready` holds or the job is cancelled.
template <typename F>
bool WorkUntil(const std::string& job_id, F ready) {
  while (!ready()) {
    if (Cancelled(job_id)) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return !Cancelled(job_id);
}

void HandleTranslate(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  json control = ReadControl();
  AppendEvent({{"event", "translate"}, {"pid", ::getpid()}, {"body", body}});
  if (!body.is_object()) {
    res.status = 400;
    res.set_content(R"({"error":"bad request"})", "application/json");
    return;
  }
  const std::string job_id = body.value("jobId", "");
  const std::string dir = body.value("jobDir", "");
  const bool wait_release = control.value("waitForRelease", false);
  auto cancelled_answer = [&] {
    res.status = 200;
    res.set_content(R"({"ok":false,"error":"cancelled"})", "application/json");
  };

  json steps = control.value("progress", json::array());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    WriteFile(dir + "/progress.json", steps[i].dump());
    std::string release = dir + "/release-" + std::to_string(i);
    if (wait_release && !WorkUntil(job_id, [&] { return FileExists(release); })) {
      return cancelled_answer();
    }
  }
  if (wait_release && steps.empty() &&
      !WorkUntil(job_id, [&] { return FileExists(dir + "/release"); })) {
    return cancelled_answer();
  }
  auto until =
      std::chrono::steady_clock::now() + std::chrono::milliseconds(control.value("holdMs", 0));
  if (!WorkUntil(job_id, [&] { return std::chrono::steady_clock::now() >= until; })) {
    return cancelled_answer();
  }

  for (const auto& kind : body.value("outputKinds", json::array())) {
    if (!kind.is_string()) continue;
    std::string k = kind.get<std::string>();
    if (k == "bilingual" && control.value("skipBilingual", false)) continue;
    if (k == "translated" || k == "bilingual")
      WriteFile(dir + "/" + k + ".pdf", velmdoc::testing::SmallPDF(k));
  }
  res.status = control.value("status", 200);
  res.set_content(control.value("body", std::string(R"({"ok":true})")), "application/json");
}

void HandleCancel(const httplib::Request& req, httplib::Response& res) {
  json body = json::parse(req.body, nullptr, false);
  std::string job_id = body.is_object() ? body.value("jobId", "") : "";
  AppendEvent({{"event", "cancel"}, {"pid", ::getpid()}, {"jobId", job_id}});
  if (!ReadControl().value("ignoreCancel", false)) {
    std::lock_guard lock(g_mu);
    g_cancelled.insert(job_id);
  }
  res.set_content(R"({"ok":true})", "application/json");
}

void LogStart(const json& control) {
  json env = json::object();
  bool saw_secret = false;
  std::string secret = control.value("secret", "");
  for (char** e = environ; *e != nullptr; ++e) {
    std::string entry = *e;
    if (!secret.empty() && entry.find(secret) != std::string::npos) saw_secret = true;
    auto eq = entry.find('=');
    if (entry.rfind("VELMDOC_", 0) == 0 && eq != std::string::npos) {
      env[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
  }
  AppendEvent({{"event", "start"}, {"pid", ::getpid()}, {"env", env}, {"sawSecret", saw_secret}});
}

void SpawnGrandchild() {
  pid_t child = ::fork();
  if (child == 0) {
    ::alarm(300);
    for (;;) ::pause();
  }
  if (child > 0) AppendEvent({{"event", "grandchild"}, {"pid", child}});
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--control") == 0) g_control_path = argv[i + 1];
  }
  // Launched by the application itself (as the engine override) it cannot be given arguments.
  if (const char* env = std::getenv("VELMDOC_FAKE_ENGINE_CONTROL");
      g_control_path.empty() && env != nullptr) {
    g_control_path = env;
  }
  if (g_control_path.empty()) {
    std::fprintf(stderr, "fake_engine: --control FILE or VELMDOC_FAKE_ENGINE_CONTROL required\n");
    return 2;
  }
  ::alarm(300);
  json control = ReadControl();
  LogStart(control);
  if (control.value("startup", "") == "exit") return 3;
  if (control.value("spawnChild", false)) SpawnGrandchild();

  const char* host = std::getenv("VELMDOC_ENGINE_HOST");
  const char* port = std::getenv("VELMDOC_ENGINE_PORT");
  const char* parent = std::getenv("VELMDOC_ENGINE_PARENT_PID");
  if (host == nullptr || port == nullptr) {
    std::fprintf(stderr, "fake_engine: VELMDOC_ENGINE_HOST/PORT not set\n");
    return 2;
  }
  if (parent != nullptr) {
    pid_t want = static_cast<pid_t>(std::atoi(parent));
    std::thread([want] {
      while (::getppid() == want) std::this_thread::sleep_for(std::chrono::milliseconds(200));
      std::_Exit(0);
    }).detach();
  }

  httplib::Server server;
  // Like our own engine: every request must carry the secret of this launch.
  if (control.value("requireEngineSecret", false)) {
    const char* want = std::getenv("VELMDOC_ENGINE_SECRET");
    std::string secret = want != nullptr ? want : "";
    server.set_pre_routing_handler([secret](const httplib::Request& req, httplib::Response& res) {
      if (!secret.empty() && req.get_header_value("X-Velmdoc-Engine-Secret") == secret) {
        return httplib::Server::HandlerResponse::Unhandled;
      }
      AppendEvent({{"event", "refused"}, {"path", req.path}});
      res.status = 401;
      return httplib::Server::HandlerResponse::Handled;
    });
  }
  server.Get("/health", [](const httplib::Request&, httplib::Response& res) {
    res.status = ReadControl().value("healthStatus", 200);
    res.set_content(R"({"ok":true})", "application/json");
  });
  server.Post("/v1/translate", HandleTranslate);
  server.Post("/v1/cancel", HandleCancel);
  if (!server.listen(host, std::atoi(port))) {
    std::fprintf(stderr, "fake_engine: cannot listen on %s:%s\n", host, port);
    return 1;
  }
  return 0;
}
