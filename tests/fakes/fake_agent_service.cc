// A stand-in for the agent service (and, copied under another name, its companion):
//
//   qorv doctor --claude-cli CLAUDE --expect-version V   one JSON answer on standard output
//   qorv serve --host 127.0.0.1 --port 0 --claude-cli CLAUDE
//        listens on a free loopback port, prints the one-line ready handshake and answers the
//        conversation API with the bearer token from QORV_LOCAL_TOKEN
//
// The service gets a private environment, so its switches come from a control file beside the
// executable, "fake-agent.json" (all keys optional):
//   "serve": "ready" (default) | "never-ready" | "crash-after-ready" | "crash-always"
//   "printSecrets": true   after the handshake, prints a line with its token and API key on
//                          standard output and on standard error
//   "slowStop": true       ignores SIGTERM and starts a child in its own session that holds
//                          the output pipes, so only a tree kill ends everything
//   "handshake": "TEXT"    printed as the first line instead of the real handshake
//   "doctor": "ok" (default) | "blank-version" | "not-json" | "flood" | "hang"
// Every start appends "serve PID", "doctor PID" (or "stray PID" for the slow stop's child) to
// "fake-agent.starts" beside the executable. It exits when its parent goes away and after thirty
// minutes in any case.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using nlohmann::json;

constexpr auto kLifetime = std::chrono::minutes(30);

std::string ExeDir() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof(buf) - 1);
  if (n <= 0) return ".";
  std::string path(buf, static_cast<std::size_t>(n));
  return path.substr(0, path.rfind('/'));
}

json Control() {
  std::ifstream in(ExeDir() + "/fake-agent.json");
  if (!in) return json::object();
  json j = json::parse(in, nullptr, false);
  return j.is_object() ? j : json::object();
}

void RecordStart(const std::string& what, pid_t pid = ::getpid()) {
  std::ofstream(ExeDir() + "/fake-agent.starts", std::ios::app) << what << " " << pid << "\n";
}

std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string Arg(int argc, char** argv, const std::string& name) {
  for (int i = 1; i + 1 < argc; ++i) {
    if (argv[i] == name) return argv[i + 1];
  }
  return "";
}

// Ends this process when its parent does (no parent-death signal: the spawning thread of the
// parent may end long before the parent).
void FollowParent() {
  int fd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  std::thread([fd] {
    pollfd p{fd, POLLIN, 0};
    int ms = static_cast<int>(std::chrono::milliseconds(kLifetime).count());
    if (fd >= 0) ::poll(&p, 1, ms);
    std::_Exit(0);
  }).detach();
}

int Doctor(int argc, char** argv) {
  RecordStart("doctor");
  std::string mode = Control().value("doctor", "ok");
  if (mode == "hang") {
    ::pause();
    return 0;
  }
  if (mode == "flood") {
    std::string chunk(4096, 'x');
    for (int i = 0; i < 64; ++i) std::fwrite(chunk.data(), 1, chunk.size(), stdout);
    return 0;
  }
  if (mode == "not-json") {
    std::puts("doctor: all fine");
    return 0;
  }
  if (Arg(argc, argv, "--claude-cli").empty()) return 2;
  json answer = {{"status", "ok"},
                 {"qorvVersion", mode == "blank-version" ? "  " : "0.9.1"},
                 {"claudeCodeVersion", "2.0.14"}};
  std::puts(answer.dump().c_str());
  return 0;
}

std::string RandomId(const char* prefix) {
  static std::mt19937_64 rng(std::random_device{}());
  static std::mutex mu;
  std::lock_guard lock(mu);
  char buf[32];
  std::snprintf(buf, sizeof(buf), "%s-%016llx", prefix, static_cast<unsigned long long>(rng()));
  return buf;
}

// Conversations, projects and messages of the research records, in memory.
struct Store {
  std::mutex mu;
  std::map<std::string, json> projects;       // guarded by mu
  std::map<std::string, json> conversations;  // guarded by mu
};

class Api {
 public:
  explicit Api(std::string token) : token_(std::move(token)) {}

  void Install(httplib::Server& s) {
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.path == "/v1/capabilities" || Authorized(req))
        return httplib::Server::HandlerResponse::Unhandled;
      res.status = 401;
      res.set_content("invalid token", "text/plain");
      return httplib::Server::HandlerResponse::Handled;
    });
    s.Get("/v1/capabilities", [this](const httplib::Request& req, httplib::Response& res) {
      if (!Authorized(req)) {
        res.status = 401;
        return;
      }
      Json(res, {{"commands", json::array({{{"name", "/compact"}, {"description", "compact"}}})},
                 {"skills", json::array()},
                 {"mcpServers", McpServerNames()}});
    });
    s.Post(R"(/v1/conversations/([^/]+)/turns)",
           [this](const httplib::Request& req, httplib::Response& res) { Turn(req, res); });
    s.Post(R"(/v1/conversations/([^/]+)/interrupt)",
           [](const httplib::Request&, httplib::Response& res) { Json(res, json::object()); });
    s.Post(R"(/v1/conversations/([^/]+)/attachments)",
           [](const httplib::Request& req, httplib::Response& res) {
             if (!req.has_file("file")) {
               res.status = 400;
               return;
             }
             Json(res, {{"attachmentId", RandomId("att")}});
           });
    s.Post(R"(/v1/(permissions|questions)/([^/]+)/resolve)",
           [](const httplib::Request&, httplib::Response& res) { Json(res, json::object()); });
    s.Get("/v1/research/state", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(store_.mu);
      json projects = json::array(), conversations = json::array();
      for (const auto& [id, p] : store_.projects) projects.push_back(p);
      for (const auto& [id, c] : store_.conversations) {
        json summary = c;
        summary.erase("messages");
        conversations.push_back(summary);
      }
      Json(res, {{"projects", projects}, {"conversations", conversations}});
    });
    s.Post(R"(/v1/research/projects/([^/]+))",
           [this](const httplib::Request& req, httplib::Response& res) {
             json body = json::parse(req.body, nullptr, false);
             if (!body.is_object()) return BadRequest(res);
             std::lock_guard lock(store_.mu);
             json& p = store_.projects[req.matches[1]];
             p.update(body);
             p["id"] = req.matches[1];
             Json(res, p);
           });
    s.Delete(R"(/v1/research/projects/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(store_.mu);
               store_.projects.erase(req.matches[1]);
               res.status = 204;
             });
    s.Post(R"(/v1/research/conversations/([^/]+)/move)",
           [this](const httplib::Request& req, httplib::Response& res) {
             json body = json::parse(req.body, nullptr, false);
             std::lock_guard lock(store_.mu);
             auto it = store_.conversations.find(req.matches[1]);
             if (it == store_.conversations.end()) return Deleted(res);
             if (body.is_object()) it->second["projectId"] = body.value("projectId", json());
             Json(res, it->second);
           });
    s.Post(R"(/v1/research/conversations/([^/]+))",
           [this](const httplib::Request& req, httplib::Response& res) {
             SaveConversation(req, res);
           });
    s.Get(R"(/v1/research/conversations/([^/]+))", [this](const httplib::Request& req,
                                                          httplib::Response& res) {
      std::lock_guard lock(store_.mu);
      auto it = store_.conversations.find(req.matches[1]);
      if (it == store_.conversations.end()) return Deleted(res);
      Json(res, {{"repository", {{"messages", it->second.value("messages", json::array())}}}});
    });
    s.Delete(R"(/v1/research/conversations/([^/]+))",
             [this](const httplib::Request& req, httplib::Response& res) {
               std::lock_guard lock(store_.mu);
               store_.conversations.erase(req.matches[1]);
               res.status = 204;
             });
  }

 private:
  bool Authorized(const httplib::Request& req) const {
    return req.get_header_value("Authorization") == "Bearer " + token_;
  }
  static void Json(httplib::Response& res, const json& body) {
    res.set_content(body.dump(), "application/json");
  }
  static void BadRequest(httplib::Response& res) {
    res.status = 400;
    res.set_content("bad request", "text/plain");
  }
  static void Deleted(httplib::Response& res) {
    res.status = 409;
    res.set_content("record was deleted", "text/plain");
  }

  static json McpServerNames() {
    json names = json::array();
    std::ifstream in(Env("CLAUDE_CONFIG_DIR") + "/mcp.json");
    json j = in ? json::parse(in, nullptr, false) : json();
    if (j.is_object() && j.contains("mcpServers") && j["mcpServers"].is_object()) {
      for (const auto& [name, def] : j["mcpServers"].items()) names.push_back(name);
    }
    return names;
  }

  void SaveConversation(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object()) return BadRequest(res);
    std::lock_guard lock(store_.mu);
    json& c = store_.conversations[req.matches[1]];
    c["id"] = req.matches[1];
    if (body.contains("message")) {
      json& messages = c["messages"];
      if (!messages.is_array()) messages = json::array();
      const json& m = body["message"];
      bool replaced = false;
      for (auto& old : messages) {
        if (old.value("id", json()) == m.value("id", json()) && m.contains("id")) {
          old = m;
          replaced = true;
        }
      }
      if (!replaced) messages.push_back(m);
    } else {
      for (const auto& [key, value] : body.items()) {
        if (value.is_null()) {
          c.erase(key);
        } else {
          c[key] = value;
        }
      }
    }
    Json(res, json::object());
  }

  // The answer echoes the prompt as text, as events of one JSON object per line.
  void Turn(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("protocolVersion", 0) != 1) {
      res.status = 400;
      res.set_content("protocolVersion must be 1", "text/plain");
      return;
    }
    std::string prompt = body.value("prompt", "");
    std::string session = body.value("sessionId", "");
    if (session.empty()) session = RandomId("session");
    std::ostringstream out;
    out << json{{"type", "session"}, {"sessionId", session}}.dump() << "\n";
    out << json{{"type", "text_delta"}, {"blockId", "text-0"}, {"text", "echo: " + prompt}}.dump()
        << "\n";
    out << json{{"type", "usage"},
                {"inputTokens", prompt.size()},
                {"outputTokens", prompt.size() + 6}}
               .dump()
        << "\n";
    out << json{{"type", "turn_complete"}}.dump() << "\n";
    res.set_content(out.str(), "application/x-ndjson");
  }

  std::string token_;
  Store store_;
};

int Serve(const json& control) {
  RecordStart("serve");
  std::string mode = control.value("serve", "ready");
  if (mode == "crash-always") return 7;
  if (control.value("slowStop", false)) {
    ::signal(SIGTERM, SIG_IGN);
    pid_t stray = ::fork();
    if (stray == 0) {
      ::setsid();
      ::pause();
      std::_Exit(0);
    }
    // Recorded before the handshake, so a test that saw the handshake knows the stray.
    if (stray > 0) RecordStart("stray", stray);
  }
  if (mode == "never-ready") {
    ::pause();
    return 0;
  }
  httplib::Server server;
  Api api(Env("QORV_LOCAL_TOKEN"));
  api.Install(server);
  int port = server.bind_to_any_port("127.0.0.1");
  if (port <= 0) return 4;
  std::thread listener([&server] { server.listen_after_bind(); });
  json ready = {{"type", "ready"},
                {"protocolVersion", 1},
                {"port", port},
                {"pid", ::getpid()},
                {"generation", RandomId("gen")}};
  std::string first = control.contains("handshake") ? control.value("handshake", "") : ready.dump();
  std::printf("%s\n", first.c_str());
  if (control.value("printSecrets", false)) {
    std::string line = "fake agent: token " + Env("QORV_LOCAL_TOKEN") + " key " +
                       Env("ANTHROPIC_AUTH_TOKEN") + " token again " + Env("QORV_LOCAL_TOKEN");
    std::printf("%s\n", line.c_str());
    std::fprintf(stderr, "%s\n", line.c_str());
  }
  std::fflush(stdout);
  if (mode == "crash-after-ready") std::_Exit(9);
  listener.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  std::string command = argv[1];
  FollowParent();
  if (command == "doctor") return Doctor(argc, argv);
  if (command == "serve") return Serve(Control());
  return 2;
}
