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
// Turns answer by what the prompt contains:
//   "[[cut]]"       a few deltas, then the stream ends without "turn_complete"
//   "[[401]]"       status 401 with an invalid-key text
//   "[[deltas:N]]"  N one-word text deltas, then "turn_complete"
//   anything else   a scripted research answer (Markdown with a formula and a table) that stops
//                   at a "permission_request" until it is resolved (or a minute passes)
// An answer names the attachments it was sent (file name and size, as uploaded). Every turn's
// headers and body are listed by GET /v1/fake/turns.
// Every start appends "serve PID", "doctor PID" (or "stray PID" for the slow stop's child) to
// "fake-agent.starts" beside the executable. It exits when its parent goes away and after thirty
// minutes in any case.
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <set>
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

// Conversations, projects and messages of the research records, in memory; uploads, turns
// seen and approval decisions.
struct Store {
  std::mutex mu;
  std::map<std::string, json> projects;          // guarded by mu
  std::map<std::string, json> conversations;     // guarded by mu
  std::set<std::string> deleted;                 // guarded by mu: conversation ids
  std::map<std::string, json> attachments;       // guarded by mu: id -> {name, size}
  std::map<std::string, std::string> decisions;  // guarded by mu: approval id -> decision
  json turns = json::array();                    // guarded by mu
  std::condition_variable decided;
};

std::string Lines(const std::vector<json>& events) {
  std::string out;
  for (const auto& e : events) out += e.dump() + "\n";
  return out;
}

int DeltaCount(const std::string& prompt) {
  auto at = prompt.find("[[deltas:");
  if (at == std::string::npos) return -1;
  return std::atoi(prompt.c_str() + at + 9);
}

constexpr const char* kAnswerHead =
    "## 要点\n\n这篇论文提出了注意力机制，核心公式为：\n\n$$\n"
    "\\mathrm{Attention}(Q,K,V)=\\mathrm{softmax}\\left(\\frac{QK^T}{\\sqrt{d_k}}\\right)V\n$$\n\n";
constexpr const char* kAnswerTail =
    "| 模型 | BLEU |\n| --- | --- |\n| Transformer | 28.4 |\n| RNN | 24.6 |\n\n"
    "行内公式 $d_k = 64$ 决定缩放。\n\n```python\nprint(\"ok\")\n```\n";

class Api {
 public:
  explicit Api(std::string token) : token_(std::move(token)) {}

  void Install(httplib::Server& s) {
    // The page calls from its own origin (serve mode or the desktop scheme).
    s.set_default_headers({{"Access-Control-Allow-Origin", "*"}});
    s.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (req.method == "OPTIONS") {
        res.status = 204;
        res.set_header("Access-Control-Allow-Methods", "GET, POST, DELETE");
        res.set_header("Access-Control-Allow-Headers",
                       "Authorization, Content-Type, X-QORV-App-Key, X-QORV-Instance-ID");
        return httplib::Server::HandlerResponse::Handled;
      }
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
           [this](const httplib::Request& req, httplib::Response& res) { Attach(req, res); });
    s.Post(R"(/v1/permissions/([^/]+)/resolve)",
           [this](const httplib::Request& req, httplib::Response& res) {
             json body = json::parse(req.body, nullptr, false);
             if (!body.is_object()) return BadRequest(res);
             {
               std::lock_guard lock(store_.mu);
               store_.decisions[req.matches[1]] = body.value("decision", "");
             }
             store_.decided.notify_all();
             Json(res, json::object());
           });
    s.Post(R"(/v1/questions/([^/]+)/resolve)",
           [](const httplib::Request&, httplib::Response& res) { Json(res, json::object()); });
    s.Get("/v1/fake/turns", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard lock(store_.mu);
      Json(res, store_.turns);
    });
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
               store_.deleted.insert(req.matches[1]);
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
    if (store_.deleted.contains(req.matches[1])) return Deleted(res);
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

  void Attach(const httplib::Request& req, httplib::Response& res) {
    if (!req.has_file("file")) return BadRequest(res);
    const auto file = req.get_file_value("file");
    static const std::vector<std::string> kTypes{"image/png", "image/jpeg", "image/webp",
                                                 "image/gif"};
    if (std::find(kTypes.begin(), kTypes.end(), file.content_type) == kTypes.end()) {
      res.status = 415;
      res.set_content("unsupported attachment type", "text/plain");
      return;
    }
    if (file.content.size() > 5u * 1024 * 1024) {
      res.status = 413;
      res.set_content("attachment too large", "text/plain");
      return;
    }
    std::string id = RandomId("att");
    std::lock_guard lock(store_.mu);
    store_.attachments[id] = {{"name", file.filename}, {"size", file.content.size()}};
    Json(res, {{"attachmentId", id}});
  }

  std::string AttachmentText(const json& body) {
    std::string text;
    std::lock_guard lock(store_.mu);
    for (const auto& id : body.value("attachmentIds", json::array())) {
      auto it = store_.attachments.find(id.is_string() ? id.get<std::string>() : "");
      if (it == store_.attachments.end()) continue;
      text += "附件 " + it->second.value("name", "") + " (" +
              std::to_string(it->second.value("size", 0)) + " bytes)\n\n";
    }
    return text;
  }

  void RecordTurn(const httplib::Request& req, const json& body) {
    json headers = json::object();
    for (const auto& [name, value] : req.headers) headers[name] = value;
    std::lock_guard lock(store_.mu);
    store_.turns.push_back({{"headers", headers}, {"body", body}});
  }

  // Waits for the user's decision on `approval`; "deny" after a minute without one.
  std::string AwaitDecision(const std::string& approval) {
    std::unique_lock lock(store_.mu);
    store_.decided.wait_for(lock, std::chrono::minutes(1),
                            [&] { return store_.decisions.count(approval) > 0; });
    auto it = store_.decisions.find(approval);
    return it == store_.decisions.end() ? "deny" : it->second;
  }

  void Turn(const httplib::Request& req, httplib::Response& res) {
    json body = json::parse(req.body, nullptr, false);
    if (!body.is_object() || body.value("protocolVersion", 0) != 1) {
      res.status = 400;
      res.set_content("protocolVersion must be 1", "text/plain");
      return;
    }
    RecordTurn(req, body);
    std::string prompt = body.value("prompt", "");
    if (prompt.find("[[401]]") != std::string::npos) {
      res.status = 401;
      res.set_content("upstream status 401: invalid API key", "text/plain");
      return;
    }
    std::string session = body.value("sessionId", "");
    if (session.empty()) session = RandomId("session");
    json head = {{"type", "session"}, {"sessionId", session}};
    if (int n = DeltaCount(prompt); n >= 0) return Deltas(res, head, n);
    if (prompt.find("[[cut]]") != std::string::npos) {
      res.set_content(Lines({head,
                             {{"type", "text_delta"}, {"text", "部分回答，"}},
                             {{"type", "text_delta"}, {"text", "然后连接断开"}}}),
                      "application/x-ndjson");
      return;
    }
    Scripted(res, head, AttachmentText(body) + kAnswerHead);
  }

  // Paced like a fast model: fifty deltas every five milliseconds.
  static void Deltas(httplib::Response& res, json head, int n) {
    res.set_chunked_content_provider(
        "application/x-ndjson", [head, n, sent = -1](std::size_t, httplib::DataSink& sink) mutable {
          std::string chunk;
          if (sent < 0) {
            chunk = head.dump() + "\n";
            sent = 0;
          }
          for (int end = std::min(n, sent + 50); sent < end; ++sent)
            chunk +=
                json{{"type", "text_delta"}, {"text", "w" + std::to_string(sent) + " "}}.dump() +
                "\n";
          if (sent >= n) {
            chunk += json{{"type", "turn_complete"}}.dump();  // the last line without a line end
            sink.write(chunk.data(), chunk.size());
            sink.done();
            return true;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          return sink.write(chunk.data(), chunk.size());
        });
  }

  // Streams the first part, asks for approval, and finishes once it is decided.
  void Scripted(httplib::Response& res, json head, std::string first_text) {
    std::string approval = RandomId("approval");
    res.set_chunked_content_provider(
        "application/x-ndjson",
        [this, head, first_text, approval](std::size_t, httplib::DataSink& sink) {
          auto send = [&sink](const std::vector<json>& events) {
            std::string chunk = Lines(events);
            return sink.write(chunk.data(), chunk.size());
          };
          std::vector<json> first{head, {{"type", "thinking_delta"}, {"text", "先读取资料。"}}};
          // The answer arrives in small pieces, as a model writes it.
          for (std::size_t i = 0; i < first_text.size();) {
            std::size_t len = std::min<std::size_t>(24, first_text.size() - i);
            while (i + len < first_text.size() &&
                   (static_cast<unsigned char>(first_text[i + len]) & 0xC0) == 0x80)
              ++len;  // whole UTF-8 characters only
            first.push_back({{"type", "text_delta"}, {"text", first_text.substr(i, len)}});
            i += len;
          }
          first.push_back({{"type", "tool_start"},
                           {"toolId", "tool-1"},
                           {"name", "Read"},
                           {"input", {{"path", "paper.pdf"}}}});
          first.push_back({{"type", "permission_request"},
                           {"approvalId", approval},
                           {"toolName", "Read"},
                           {"input", {{"path", "paper.pdf"}}},
                           {"description", "读取 paper.pdf"}});
          if (!send(first)) return false;
          bool allowed = AwaitDecision(approval) == "allow";
          send({{{"type", "tool_result"},
                 {"toolId", "tool-1"},
                 {"content", allowed ? "read 12 pages" : "denied by user"},
                 {"isError", !allowed}},
                {{"type", "text_delta"}, {"text", kAnswerTail}},
                {{"type", "usage"}, {"inputTokens", 1200}, {"outputTokens", 340}},
                {{"type", "turn_complete"}}});
          sink.done();
          return true;
        });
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
