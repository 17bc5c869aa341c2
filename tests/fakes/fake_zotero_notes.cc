// A stand-in for the Zotero plug-in's notes bridge:
//
//   fake_zotero_notes --token-file PATH [--port N]
//
// Prints "fake_zotero_notes: listening on http://127.0.0.1:PORT" first, then serves
//   GET  /velmdoc/notes   the selected item {libraryId, itemKey, title} (empty fields: none)
//   POST /velmdoc/notes   {note, target, exportId}: records the note as a child of the target
//                         item and answers {key, url}; 409 when the target is not the selection
// Both compare X-Velmdoc-Notes-Token with the token file's content (read at each call, since
// the application creates it on first use) and answer 403 on a mismatch. For the tests:
//   POST /fake/select     {libraryId, itemKey, title}, or {} to select nothing
//   GET  /fake/notes      the notes received, each with its parent item
// It ends on SIGTERM/SIGINT, when its parent exits, or after thirty minutes.
#include <httplib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

httplib::Server* g_server = nullptr;

std::string Arg(int argc, char** argv, const std::string& name, std::string fallback = "") {
  for (int i = 1; i + 1 < argc; ++i)
    if (argv[i] == name) return argv[i + 1];
  return fallback;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

void FollowParent() {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0) ::poll(&p, 1, 30 * 60 * 1000);
    std::_Exit(0);
  }).detach();
}

struct Bridge {
  std::string token_file;
  std::mutex mu;
  json selected = {{"libraryId", 0}, {"itemKey", ""}, {"title", ""}};  // guarded by mu
  json notes = json::array();                                          // guarded by mu
  int next_key = 1;                                                    // guarded by mu

  bool Allowed(const httplib::Request& req) const {
    std::string token = ReadFile(token_file);
    return !token.empty() && req.get_header_value("X-Velmdoc-Notes-Token") == token;
  }

  void Save(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(mu);
    if (!body.is_object() || !body.contains("target") ||
        body["target"].value("itemKey", "") != selected.value("itemKey", "") ||
        selected.value("itemKey", "").empty()) {
      res.status = 409;
      res.set_content(R"({"error": "target is not the selected item"})", "application/json");
      return;
    }
    char key[9];
    std::snprintf(key, sizeof(key), "NOTE%04d", next_key++);
    notes.push_back({{"key", key},
                     {"parentItemKey", selected["itemKey"]},
                     {"libraryId", selected["libraryId"]},
                     {"note", body["note"]},
                     {"exportId", body.value("exportId", "")}});
    json answer = {{"key", key}, {"url", "zotero://select/library/items/" + std::string(key)}};
    res.set_content(answer.dump(), "application/json");
  }
};

}  // namespace

int main(int argc, char** argv) {
  Bridge bridge;
  bridge.token_file = Arg(argc, argv, "--token-file");
  if (bridge.token_file.empty()) return 2;
  FollowParent();
  httplib::Server server;
  g_server = &server;
  server.Get("/velmdoc/notes", [&](const httplib::Request& req, httplib::Response& res) {
    if (!bridge.Allowed(req)) return void(res.status = 403);
    std::lock_guard lock(bridge.mu);
    res.set_content(bridge.selected.dump(), "application/json");
  });
  server.Post("/velmdoc/notes", [&](const httplib::Request& req, httplib::Response& res) {
    if (!bridge.Allowed(req)) return void(res.status = 403);
    bridge.Save(req, res);
  });
  server.Post("/fake/select", [&](const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    std::lock_guard lock(bridge.mu);
    bridge.selected = {{"libraryId", 0}, {"itemKey", ""}, {"title", ""}};
    if (body.is_object()) bridge.selected.update(body);
    res.set_content(bridge.selected.dump(), "application/json");
  });
  server.Get("/fake/notes", [&](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(bridge.mu);
    res.set_content(bridge.notes.dump(), "application/json");
  });
  int port = std::stoi(Arg(argc, argv, "--port", "0"));
  if (port == 0)
    port = server.bind_to_any_port("127.0.0.1");
  else if (!server.bind_to_port("127.0.0.1", port))
    port = -1;
  if (port <= 0) return 4;
  std::signal(SIGTERM, [](int) { g_server->stop(); });
  std::signal(SIGINT, [](int) { g_server->stop(); });
  std::printf("fake_zotero_notes: listening on http://127.0.0.1:%d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}
