// A stand-in for a custom model service on 127.0.0.1: OpenAI style (model list and Chat
// Completions) or Anthropic style (model list in pages and Messages), optionally over TLS with a
// self-signed certificate made at start, with switches for the failures a service shows.
// See tests/fakes/README.md for the calls and switches.
//
//   fake_model_service [--style openai|anthropic] [--tls] [--port N]
//
// Prints "fake_model_service: listening on http[s]://127.0.0.1:PORT" on its first line. Exits on
// SIGTERM/SIGINT, when its parent goes away, and after thirty minutes in any case.
#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <signal.h>
#include <sys/prctl.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

namespace {

using nlohmann::json;

// Both hung calls and the lifetime thread wait at most this long, so nothing outlives thirty
// minutes.
constexpr auto kLifetime = std::chrono::minutes(30);

// A POST to /__admin/control replaces only the top-level keys it names; the others keep these
// values, and keys not listed here are stored as given.
json DefaultControl() {
  return json{
      {"models", json::array({"model-a", "model-b"})},
      // > 0: the list comes in pages of this size (Anthropic's has_more/last_id, after_id).
      {"pageSize", 0},
      {"apiKey", "sk-test-key"},  // the bearer (and x-api-key) every call needs
      {"modelsStatus", 0},        // answer the model list with this status instead
      {"completionStatus", 0},    // answer completions with this status ...
      {"completionBody", ""},     // ... and this body
      {"html", false},            // an HTML page for every call
      {"hang", false},            // answer nothing until /__admin/release
  };
}

// All fields are guarded by mu. releases counts POSTs to /__admin/release; stopping turns true
// once the server's listen loop returns. Both hung calls and the lifetime thread wait on released.
struct State {
  std::mutex mu;
  std::condition_variable released;
  long releases = 0;
  bool stopping = false;
  json control = DefaultControl();
  json calls = json::array();
};

State g;
std::string g_style = "openai";

// Non-admin calls are recorded once, either from the pre-routing handler after an intercept or
// from the post-routing handler after a route. When a query name repeats, the last value wins.
void Record(const httplib::Request& req) {
  if (req.path.rfind("/__admin/", 0) == 0) return;
  json query = json::object();
  for (const auto& [k, v] : req.params) query[k] = v;
  std::lock_guard lock(g.mu);
  g.calls.push_back({{"method", req.method},
                     {"path", req.path},
                     {"query", query},
                     {"authorization", req.get_header_value("Authorization")},
                     {"xApiKey", req.get_header_value("x-api-key")},
                     {"anthropicVersion", req.get_header_value("anthropic-version")},
                     {"body", req.body}});
}

void Error(httplib::Response& res, int status, const std::string& message) {
  res.status = status;
  res.set_content(json{{"error", {{"message", message}, {"type", "error"}}}}.dump(),
                  "application/json");
}

// The answer the switches decide before the route does; true when there is one. Bodies are
// read only after this, so such calls are recorded without theirs.
bool Intercept(const httplib::Request& req, httplib::Response& res) {
  if (req.path.rfind("/__admin/", 0) == 0) return false;
  std::unique_lock lock(g.mu);
  // Each hung call remembers the release count it saw, so one release frees every call waiting at
  // that moment but not calls that arrive later. Stopping or the thirty-minute limit also ends the
  // wait, and every freed call gets 503.
  if (g.control["hang"].get<bool>()) {
    const long seen = g.releases;
    g.released.wait_for(lock, kLifetime, [seen] { return g.releases != seen || g.stopping; });
    res.status = 503;
    return true;
  }
  if (g.control["html"].get<bool>()) {
    res.set_content("<!doctype html><html><body>Welcome</body></html>", "text/html");
    return true;
  }
  // In Anthropic style an x-api-key header takes precedence; otherwise the key is the
  // Authorization value past its first seven characters, the length of "Bearer ".
  const std::string key = g.control["apiKey"];
  const bool anthropic = g_style == "anthropic";
  const std::string given = anthropic && req.has_header("x-api-key")
                                ? req.get_header_value("x-api-key")
                                : req.get_header_value("Authorization").substr(7);
  if (given != key) {
    Error(res, 401, "invalid api key");
    return true;
  }
  // This check runs only after the key matches, so a wrong key gives 401 even without the version
  // header.
  if (anthropic && req.get_header_value("anthropic-version").empty()) {
    Error(res, 400, "anthropic-version header is required");
    return true;
  }
  return false;
}

// after_id starts the page just past the matching model. With models a, b, c and pageSize 2, the
// first page is a, b with has_more true and last_id b; after_id=b gives c with has_more false. An
// unknown after_id moves start past the end, so the page is empty.
json ModelPage(const httplib::Request& req) {
  std::lock_guard lock(g.mu);
  const json& models = g.control["models"];
  const std::size_t size = g.control["pageSize"].get<std::size_t>();
  std::size_t start = 0;
  if (req.has_param("after_id")) {
    const std::string after = req.get_param_value("after_id");
    while (start < models.size() && models[start] != after) ++start;
    ++start;
  }
  const std::size_t end = size == 0 ? models.size() : std::min(models.size(), start + size);
  json data = json::array();
  for (std::size_t i = start; i < end; ++i) {
    data.push_back({{"id", models[i]}, {"object", "model"}, {"type", "model"}});
  }
  json page = {{"object", "list"}, {"data", data}};
  if (size > 0) {
    page["has_more"] = end < models.size();
    // An empty page reports last_id as null.
    page["last_id"] = data.empty() ? json(nullptr) : data.back()["id"];
  }
  return page;
}

void Routes(httplib::Server& s) {
  // A body that is not a JSON object gets 400 and changes nothing. The answer is the whole control
  // after merging.
  s.Post("/__admin/control", [](const httplib::Request& req, httplib::Response& res) {
    json patch = json::parse(req.body, nullptr, false);
    if (!patch.is_object()) {
      res.status = 400;
      return;
    }
    std::lock_guard lock(g.mu);
    for (auto& [k, v] : patch.items()) g.control[k] = v;
    res.set_content(g.control.dump(), "application/json");
  });
  s.Get("/__admin/state", [](const httplib::Request&, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    res.set_content(json{{"calls", g.calls}, {"control", g.control}}.dump(), "application/json");
  });
  // The count is raised under the lock and waiters are woken after it is dropped; the wait
  // predicates then see the new count.
  s.Post("/__admin/release", [](const httplib::Request&, httplib::Response& res) {
    {
      std::lock_guard lock(g.mu);
      ++g.releases;
    }
    g.released.notify_all();
    res.set_content("{}", "application/json");
  });
  // The pattern matches any path ending in /models, whatever its prefix. When modelsStatus is set,
  // that status is sent with the message "not found", whatever the status is.
  s.Get(R"(.*/models)", [](const httplib::Request& req, httplib::Response& res) {
    int status;
    {
      std::lock_guard lock(g.mu);
      status = g.control["modelsStatus"].get<int>();
    }
    if (status != 0) return Error(res, status, "not found");
    res.set_content(ModelPage(req).dump(), "application/json");
  });
  // completionStatus is checked before the path and the body, so it overrides every other outcome,
  // and completionBody is sent as is.
  auto complete = [](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(g.mu);
    if (int status = g.control["completionStatus"].get<int>(); status != 0) {
      res.status = status;
      res.set_content(g.control["completionBody"].get<std::string>(), "application/json");
      return;
    }
    // Each style knows only its own protocol's path.
    if (req.path.ends_with("/messages") != (g_style == "anthropic")) {
      return Error(res, 404, "");
    }
    json body = json::parse(req.body, nullptr, false);
    // Only a "model" key and a "messages" array are checked; the answer is always the fixed text
    // "OK".
    if (!body.is_object() || !body.contains("model") || !body["messages"].is_array()) {
      return Error(res, 400, "malformed request");
    }
    if (req.path.ends_with("/messages")) {
      res.set_content(json{{"type", "message"},
                           {"role", "assistant"},
                           {"content", json::array({{{"type", "text"}, {"text", "OK"}}})}}
                          .dump(),
                      "application/json");
    } else {
      res.set_content(
          json{{"object", "chat.completion"},
               {"choices",
                json::array(
                    {{{"index", 0}, {"message", {{"role", "assistant"}, {"content", "OK"}}}}})}}
              .dump(),
          "application/json");
    }
  };
  // Both paths share one handler, which decides the protocol from the path.
  s.Post(R"(.*/messages)", complete);
  s.Post(R"(.*/chat/completions)", complete);
}

// A fresh key and a self-signed certificate for 127.0.0.1, valid for a day.
std::pair<X509*, EVP_PKEY*> SelfSigned() {
  // notBefore is set one minute in the past. Issuer and subject share one name, so the certificate
  // signs itself with its own key.
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert), -60);
  X509_gmtime_adj(X509_getm_notAfter(cert), 24 * 3600);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("127.0.0.1"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509_sign(cert, key, EVP_sha256());
  return {cert, key};
}

// Set before the signals are installed, so Shutdown can stop the listen loop from the signal
// handler.
httplib::Server* g_server = nullptr;

void Shutdown(int) {
  if (g_server != nullptr) g_server->stop();
}

}  // namespace

int main(int argc, char** argv) {
  int port = 0;
  bool tls = false;
  for (int i = 1; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg == "--tls") tls = true;
    // --port and --style take the next argument and skip over it.
    if (arg == "--port" && i + 1 < argc) port = std::atoi(argv[++i]);
    if (arg == "--style" && i + 1 < argc) g_style = argv[++i];
  }
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  std::unique_ptr<httplib::Server> server;
  if (tls) {
    auto [cert, key] = SelfSigned();
    server = std::make_unique<httplib::SSLServer>(cert, key);
  } else {
    server = std::make_unique<httplib::Server>();
  }
  g_server = server.get();
  // A call that Intercept answers is recorded here and never reaches a route; for any other call,
  // routing continues.
  server->set_pre_routing_handler([](const httplib::Request& req, httplib::Response& res) {
    if (!Intercept(req, res)) return httplib::Server::HandlerResponse::Unhandled;
    Record(req);
    return httplib::Server::HandlerResponse::Handled;
  });
  server->set_post_routing_handler(
      [](const httplib::Request& req, httplib::Response&) { Record(req); });
  Routes(*server);

  // Port 0 asks for any free port; a failed bind on a given port yields -1.
  port = port == 0 ? server->bind_to_any_port("127.0.0.1")
                   : (server->bind_to_port("127.0.0.1", port) ? port : -1);
  if (port <= 0) {
    std::fprintf(stderr, "fake_model_service: cannot listen\n");
    return 2;
  }
  std::printf("fake_model_service: listening on %s://127.0.0.1:%d\n", tls ? "https" : "http", port);
  std::fflush(stdout);

  ::signal(SIGTERM, Shutdown);
  ::signal(SIGINT, Shutdown);
  // Release notifications wake this thread too, but its predicate keeps it waiting until stopping
  // is set or thirty minutes pass; then it stops the server.
  std::thread lifetime([&server] {
    std::unique_lock lock(g.mu);
    g.released.wait_for(lock, kLifetime, [] { return g.stopping; });
    lock.unlock();
    server->stop();
  });
  // This blocks until Shutdown or the lifetime thread calls stop().
  server->listen_after_bind();
  {
    std::lock_guard lock(g.mu);
    // Setting stopping ends the lifetime thread's wait and frees any hung calls with 503.
    g.stopping = true;
  }
  g.released.notify_all();
  // The join returns because stopping was set and waiters were notified just before.
  lifetime.join();
  return 0;
}
