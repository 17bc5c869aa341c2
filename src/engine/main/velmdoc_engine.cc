// velmdoc-engine: the built-in PDF translation engine. It serves the engine protocol on the
// loopback host and port its parent names in the environment, and ends with its parent.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

#include "engine/server.h"
#include "platform/process.h"

// Fontconfig, pango, cairo, poppler and glib keep process-lifetime caches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libpoppler\n";
}

namespace {

// An unset variable and an empty one both come back as "", so every check below treats them alike.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// Every line goes to stderr; when a log path was given, the line is also appended to that file
// with a UTC timestamp.
class LogFile {
 public:
  explicit LogFile(const std::string& path) {
    // If the file cannot be opened, file_ stays null and lines reach stderr only.
    if (!path.empty()) file_ = std::fopen(path.c_str(), "a");
  }
  ~LogFile() {
    if (file_ != nullptr) std::fclose(file_);
  }
  // The lock keeps lines from concurrent Write calls from interleaving, and the flush after each
  // line means the file holds every line written so far even if the process ends abruptly.
  void Write(std::string_view line) {
    std::lock_guard lock(mu_);
    char stamp[32];
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%SZ", &tm);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(line.size()), line.data());
    if (file_ == nullptr) return;
    std::fprintf(file_, "%s %.*s\n", stamp, static_cast<int>(line.size()), line.data());
    std::fflush(file_);
  }

 private:
  std::mutex mu_;
  std::FILE* file_ = nullptr;
};

}  // namespace

int main() {
  std::string parent = Env("VELMDOC_ENGINE_PARENT_PID");
  // A named parent PID that differs from the real parent means this process was not started by
  // that parent, or the parent is already gone and the process was reparented; either way it exits
  // quietly with 0.
  if (!parent.empty() && std::to_string(::getppid()) != parent) return 0;

  std::string host = Env("VELMDOC_ENGINE_HOST");
  // An unset host is accepted and the server is taken to listen on loopback.
  if (!host.empty() && host != "127.0.0.1" && host != "localhost") {
    std::fprintf(stderr, "engine: refusing to listen on %s: loopback only\n", host.c_str());
    return 2;
  }
  // atoi returns 0 for a missing or non-numeric value, which the range check rejects.
  int port = std::atoi(Env("VELMDOC_ENGINE_PORT").c_str());
  if (port <= 0 || port > 65535) {
    std::fprintf(stderr, "engine: VELMDOC_ENGINE_PORT must name a port\n");
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // SIGTERM and SIGINT are blocked before the server starts, so threads created afterwards inherit
  // the mask and the signals wait for sigwait below instead of killing the process.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  LogFile log(Env("VELMDOC_ENGINE_LOG"));
  velmdoc::engine::ServerConfig config;
  config.port = port;
  config.secret = Env("VELMDOC_ENGINE_SECRET");
  config.cache_dir = Env("VELMDOC_BABELDOC_CACHE");
  config.log = [&log](std::string_view line) { log.Write(line); };
  velmdoc::engine::EngineServer server(config);
  if (auto started = server.Start(); !started) {
    log.Write("engine: " + started.error().text());
    return 1;
  }
  log.Write("engine: velmdoc-engine listening on 127.0.0.1:" + std::to_string(server.port()));
  velmdoc::platform::TerminateWhenParentExits();
  int sig = 0;
  // The main thread sleeps here until SIGTERM or SIGINT arrives, then stops the server and exits
  // 0.
  sigwait(&signals, &sig);
  log.Write("engine: stopping on signal " + std::to_string(sig));
  server.Stop();
  return 0;
}
