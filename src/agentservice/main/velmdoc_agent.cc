// velmdoc-agent: the research agent service. "serve" listens on a free loopback port, prints
// its one-line ready handshake and serves the conversation API until it is told to stop or its
// parent goes away; "doctor" checks it and the model service; "--version".
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>

#include "agentservice/doctor.h"
#include "agentservice/service.h"
#include "cmdline/version.h"
#include "core/crypto.h"
#include "platform/process.h"

// The PDF parser's libraries keep process-lifetime caches.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libpango\nleak:libcairo.so\nleak:libharfbuzz.so\n"
         "leak:libglib-2.0.so\nleak:libgobject-2.0.so\nleak:libgio-2.0.so\nleak:libpoppler\n";
}

namespace {

using velmdoc::agentservice::Service;
using velmdoc::agentservice::SettingsFromEnvironment;

// Returns the value after the first argument equal to name; a name in the last position has no
// value and gives "".
std::string Arg(int argc, char** argv, const char* name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
  }
  return "";
}

int Serve(int argc, char** argv) {
  std::string host = Arg(argc, argv, "--host");
  if (!host.empty() && host != "127.0.0.1") {
    std::fprintf(stderr, "velmdoc-agent: refusing to listen on %s: loopback only\n", host.c_str());
    return 2;
  }
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGINT);
  // The signals are blocked before the service starts its threads, so the threads inherit the mask
  // and SIGTERM or SIGINT reaches only the sigwait below.
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  auto settings = SettingsFromEnvironment();
  if (!settings) {
    // Exit code 2 marks a usage or settings problem, 1 a failure to open or start the service.
    std::fprintf(stderr, "%s\n", settings.error().text().c_str());
    return 2;
  }
  auto service = Service::Open(std::move(*settings));
  if (!service) {
    std::fprintf(stderr, "velmdoc-agent: %s\n", service.error().text().c_str());
    return 1;
  }
  if (auto started = (*service)->Start(); !started) {
    std::fprintf(stderr, "velmdoc-agent: %s\n", started.error().text().c_str());
    return 1;
  }
  nlohmann::json ready = {{"type", "ready"},
                          {"protocolVersion", 1},
                          {"port", (*service)->port()},
                          {"pid", ::getpid()},
                          {"generation", "gen-" + velmdoc::core::NewUUIDv4()}};
  std::printf("%s\n", ready.dump().c_str());
  // stdout is block-buffered when it goes to a pipe, so this flush is what makes the handshake
  // line appear at once.
  std::fflush(stdout);
  velmdoc::platform::TerminateWhenParentExits();
  int sig = 0;
  // Waits until SIGTERM or SIGINT arrives, then stops the service and exits 0.
  sigwait(&signals, &sig);
  (*service)->Stop();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "--version") {
    std::printf("velmdoc-agent %s\n", std::string(velmdoc::cmdline::kAppVersion).c_str());
    return 0;
  }
  if (command == "doctor") {
    auto answer = velmdoc::agentservice::Doctor(velmdoc::core::Context::Background());
    std::printf("%s\n", answer.dump().c_str());
    // The exit code is 0 only when the doctor's status is "ok".
    return answer.value("status", "") == "ok" ? 0 : 1;
  }
  if (command == "serve") return Serve(argc, argv);
  std::fprintf(stderr,
               "usage: velmdoc-agent serve --host 127.0.0.1 --port 0 | doctor | --version\n");
  return 2;
}
