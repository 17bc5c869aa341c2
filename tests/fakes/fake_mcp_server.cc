// A stand-in MCP server, over standard input and output (one JSON-RPC message per line) or,
// with --http, over streamable HTTP on a free loopback port (prints "port N" first):
//
//   fake_mcp_server [--http] [--mode MODE]
//
// Tools: "echo" ({"text"} -> "echo: TEXT"), "hang" (never answers), "crash" (the server exits).
// MODE "crash-at-start" exits at once; "hang-at-start" never answers "initialize". The HTTP
// server answers tool calls as an event stream and checks the session header it handed out.
// It exits when its standard input closes (stdio) or its parent goes away (HTTP).
#include <httplib.h>
#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

std::string g_mode;

json Tools() {
  json text_schema = {{"type", "object"}, {"properties", {{"text", {{"type", "string"}}}}}};
  json empty = {{"type", "object"}, {"properties", json::object()}};
  return json::array(
      {{{"name", "echo"}, {"description", "echoes its text"}, {"inputSchema", text_schema}},
       {{"name", "hang"}, {"description", "never answers"}, {"inputSchema", empty}},
       {{"name", "crash"}, {"description", "ends the server"}, {"inputSchema", empty}}});
}

// The answer to one message; null for notifications and for calls never answered.
json Answer(const json& msg) {
  if (!msg.contains("id")) return nullptr;
  std::string method = msg.value("method", "");
  json result;
  if (method == "initialize") {
    if (g_mode == "hang-at-start") return nullptr;
    result = {{"protocolVersion", "2025-03-26"},
              {"capabilities", {{"tools", json::object()}}},
              {"serverInfo", {{"name", "fake-mcp"}, {"version", "1.0"}}}};
  } else if (method == "tools/list") {
    result = {{"tools", Tools()}};
  } else if (method == "tools/call") {
    std::string name = msg["params"].value("name", "");
    if (name == "hang") return nullptr;
    if (name == "crash") std::_Exit(3);
    std::string text = msg["params"].value("arguments", json::object()).value("text", "");
    result = {{"content", json::array({{{"type", "text"}, {"text", "echo: " + text}}})}};
  } else {
    return {{"jsonrpc", "2.0"},
            {"id", msg["id"]},
            {"error", {{"code", -32601}, {"message", "no such method"}}}};
  }
  return {{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", result}};
}

int Stdio() {
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (!msg.is_object()) continue;
    json answer = Answer(msg);
    if (answer.is_null()) continue;
    std::cout << answer.dump() << "\n" << std::flush;
  }
  return 0;
}

void FollowParent() {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    if (fd >= 0) ::poll(&p, 1, 30 * 60 * 1000);
    std::_Exit(0);
  }).detach();
}

int Http() {
  FollowParent();
  httplib::Server server;
  const std::string session = "fake-session-1";
  server.Post("/mcp", [&](const httplib::Request& req, httplib::Response& res) {
    json msg = json::parse(req.body, nullptr, false);
    if (!msg.is_object()) {
      res.status = 400;
      return;
    }
    if (msg.value("method", "") != "initialize" &&
        req.get_header_value("Mcp-Session-Id") != session) {
      res.status = 404;
      return;
    }
    json answer = Answer(msg);
    if (!msg.contains("id")) {
      res.status = 202;
      return;
    }
    if (answer.is_null()) {
      // Never answered: hold the request until the client gives up.
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        while (sink.is_writable()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        return false;
      });
      return;
    }
    if (msg.value("method", "") == "initialize") res.set_header("Mcp-Session-Id", session);
    if (msg.value("method", "") == "tools/call") {
      res.set_content("event: message\ndata: " + answer.dump() + "\n\n", "text/event-stream");
    } else {
      res.set_content(answer.dump(), "application/json");
    }
  });
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 1;
  std::printf("port %d\n", port);
  std::fflush(stdout);
  server.listen_after_bind();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool http = false;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--http") == 0) http = true;
    if (std::strcmp(argv[i], "--mode") == 0 && i + 1 < argc) g_mode = argv[i + 1];
  }
  if (g_mode == "crash-at-start") return 3;
  return http ? Http() : Stdio();
}
