// A stand-in for the translate sidecar: "--port N --log-file F", answers GET /health on
// 127.0.0.1:N and writes one line to F when it listens.
//
// FAKE_TRANSLATE_MODE chooses the behaviour: empty (healthy), "exit" (exit with status 3 before
// listening), "unhealthy" ("/health" answers 503).
// The fake exits when its parent goes away.
#include <httplib.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <string>

int main(int argc, char** argv) {
  ::prctl(PR_SET_PDEATHSIG, SIGKILL);
  int port = 0;
  std::string log_file;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--port") port = std::atoi(argv[++i]);
    if (arg == "--log-file") log_file = argv[++i];
  }
  const char* mode_env = std::getenv("FAKE_TRANSLATE_MODE");
  std::string mode = mode_env != nullptr ? mode_env : "";
  if (mode == "exit" || port <= 0 || log_file.empty()) return 3;

  httplib::Server server;
  int status = mode == "unhealthy" ? 503 : 200;
  server.Get("/health", [status](const httplib::Request&, httplib::Response& res) {
    res.status = status;
    res.set_content("{\"ok\":true}", "application/json");
  });
  if (!server.bind_to_port("127.0.0.1", port)) return 4;
  std::ofstream(log_file, std::ios::app) << "fake translate server on port " << port << "\n";
  server.listen_after_bind();
  return 0;
}
