// A stand-in for an OpenAI-compatible model service, for end-to-end runs and the corpus checks:
//
//   fake_chat_model [--port N] [--control FILE]
//
// prints "port N" on its first line once it listens, and records every paragraph it is sent
// (one JSON string per line) in FILE + ".paragraphs" when --control is given. FILE (JSON, read
// once at start) may hold the switches of FakeChatControl: "failStatus", "failTimes",
// "malformed", "hang", "dropPlaceholders", "dropLast", "apiKey". It exits when its standard
// input closes, so it never outlives the test that started it.
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "support/fake_chat_server.h"

int main(int argc, char** argv) {
  int port = 0;
  std::string control_path;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::strcmp(argv[i], "--port") == 0) port = std::atoi(argv[i + 1]);
    if (std::strcmp(argv[i], "--control") == 0) control_path = argv[i + 1];
  }
  velmdoc::testing::FakeChatControl control;
  if (!control_path.empty()) {
    std::ifstream in(control_path);
    std::stringstream ss;
    ss << in.rdbuf();
    auto j = nlohmann::json::parse(ss.str(), nullptr, false);
    if (j.is_object()) {
      control.fail_status = j.value("failStatus", 0);
      control.fail_times = j.value("failTimes", -1);
      control.malformed = j.value("malformed", false);
      control.hang = j.value("hang", false);
      control.drop_placeholders = j.value("dropPlaceholders", false);
      control.drop_last = j.value("dropLast", false);
      control.api_key = j.value("apiKey", "");
    }
  }
  velmdoc::testing::FakeChatServer server;
  server.Set(control);
  if (!server.Start(port)) {
    std::fprintf(stderr, "fake_chat_model: cannot listen\n");
    return 1;
  }
  std::printf("port %d\n", server.port());
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  server.Stop();
  if (!control_path.empty()) {
    std::ofstream out(control_path + ".paragraphs");
    for (const std::string& p : server.Paragraphs()) out << nlohmann::json(p).dump() << "\n";
  }
  return 0;
}
