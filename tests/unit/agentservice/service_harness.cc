/*
 * Starts a fake model, lays out a private profile holding an mcp.json, builds the service
 * environment and launches the agent service through the supervisor, keeping the first failure in
 * start_error_. Get, Post, Delete and Turn then reach the supervisor's reported base URL with the
 * bearer token. A turn is a streaming POST read on its own thread. Each newline-terminated JSON
 * line becomes an event in a mutex-guarded list, and WaitFor and All block on a condition variable
 * until the wanted event arrives, the stream ends or time runs out.
 */
#include "service_harness.h"

#include <unistd.h>

#include "agent/environment.h"
#include "core/files.h"

namespace velmdoc::agentservice::testing {
namespace {

using nlohmann::json;

httplib::Headers Auth(const std::string& token) { return {{"Authorization", "Bearer " + token}}; }

std::pair<std::string, int> HostPort(const std::string& base_url) {
  std::string rest = base_url.substr(std::string("http://").size());
  std::size_t colon = rest.rfind(':');
  return {rest.substr(0, colon), std::stoi(rest.substr(colon + 1))};
}

}  // namespace

// Reads one byte at a time so nothing past the newline is taken from the pipe; stops at the
// newline, at end of file or on a failed read.
std::string ReadFirstLine(int fd) {
  std::string line;
  char c;
  while (::read(fd, &c, 1) == 1 && c != '\n') line += c;
  return line;
}

TurnStream::TurnStream(std::string base_url, std::string token, std::string path,
                       std::string body) {
  // The lambda captures copies of the arguments because it runs after the constructor returns.
  // State shared with readers is touched only under mu_.
  thread_ = std::thread([this, base_url, token, path, body] {
    auto [host, port] = HostPort(base_url);
    httplib::Client client(host, port);
    client.set_read_timeout(60, 0);
    std::string pending;
    httplib::Request req;
    req.method = "POST";
    req.path = path;
    req.headers = Auth(token);
    req.set_header("Content-Type", "application/json");
    req.body = body;
    // Chunks can split lines anywhere, so bytes collect in pending and only complete lines are
    // parsed; a partial line waits for the next chunk. Blank lines are skipped. Parsing with
    // exceptions off turns a bad line into a discarded value instead of throwing on this thread.
    req.content_receiver = [this, &pending](const char* data, size_t n, uint64_t, uint64_t) {
      pending.append(data, n);
      std::size_t nl;
      while ((nl = pending.find('\n')) != std::string::npos) {
        std::string line = pending.substr(0, nl);
        pending.erase(0, nl + 1);
        if (line.empty()) continue;
        std::lock_guard lock(mu_);
        events_.push_back(json::parse(line, nullptr, false));
        cv_.notify_all();
      }
      return true;
    };
    httplib::Response response;
    httplib::Error error = httplib::Error::Success;
    bool sent = client.send(req, response, error);
    std::lock_guard lock(mu_);
    // -1 marks a transport failure. A non-200 reply adds an http_error event, so the last event
    // shows the service's body.
    status_ = sent ? response.status : -1;
    if (sent && response.status != 200) {
      events_.push_back(json{{"type", "http_error"}, {"body", response.body}});
    }
    // ended_ is set under the same lock as the final events, so a waiter woken here sees all of
    // them.
    ended_ = true;
    cv_.notify_all();
  });
}

TurnStream::~TurnStream() {
  // Joining waits for the request to finish, so destroying a stream still in progress blocks until
  // the service closes it or the 60 s read timeout passes.
  if (thread_.joinable()) thread_.join();
}

// Scans from taken_, not from the start, so repeated calls walk forward through the stream. A
// match moves taken_ past it and past any events skipped before it. When ms runs out the predicate
// is false and found stays null; with ms 0 the check runs once.
json TurnStream::WaitFor(const std::string& type, int ms) {
  std::unique_lock lock(mu_);
  json found;
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] {
    for (std::size_t i = taken_; i < events_.size(); ++i) {
      if (events_[i].value("type", "") == type) {
        found = events_[i];
        taken_ = i + 1;
        return true;
      }
    }
    return ended_;
  });
  return found;
}

std::vector<json> TurnStream::All(int ms) {
  std::unique_lock lock(mu_);
  // The list is returned even when the timeout passed before the stream ended.
  cv_.wait_for(lock, std::chrono::milliseconds(ms), [&] { return ended_; });
  return events_;
}

int TurnStream::status() {
  // All waits first for the end, so the status read is the final one rather than the initial 0.
  All();
  std::lock_guard lock(mu_);
  return status_;
}

// Each step needs the one before. On failure it returns early with started_ false and start_error_
// set, and the destructor still stops whatever had started.
ServiceHarness::ServiceHarness(HarnessOptions options) {
  if (!model_.Start()) {
    start_error_ = "fake model did not start";
    return;
  }
  agent::Layout layout = agent::NewLayout(home_.Join(".velmdoc"));
  auto secured = agent::SecurePrivateLayout(layout);
  if (!secured) {
    start_error_ = secured.error().text();
    return;
  }
  profile_dir_ = secured->ProfileDir;
  // mcp_servers defaults to an empty object, so every harness writes an mcp.json.
  json mcp = {{"mcpServers", options.mcp_servers}};
  core::IgnoreError(
      core::WriteFileAtomic(core::JoinPath(profile_dir_, "mcp.json"), mcp.dump(), 0600),
      "a test without MCP servers reads an empty list either way");
  auto token = agent::NewLocalToken();
  token_ = token.value_or("");
  auto env = agent::BuildOpenKestoEnvironment(model_.base_url(), "sk-test-key", {kModel}, kModel,
                                              {"PATH=/usr/bin:/bin"}, *secured);
  if (!env) {
    start_error_ = env.error().text();
    return;
  }
  // options.env is applied after the protocol is set, so a test can replace any variable, those
  // set for the protocol included.
  agent::SetModelProtocol(*env, options.protocol == Protocol::kOpenAI ? "openai" : "anthropic");
  for (const auto& [k, v] : options.env) (*env)[k] = v;
  agent::ServiceConfig cfg{VELMDOC_AGENT_BINARY,
                           VELMDOC_AGENT_BINARY,
                           token_,
                           {kModel},
                           kModel,
                           secured->ProfileDir,
                           secured->WorkspacesDir,
                           *env,
                           secured->DiscoveryPath};
  auto started = supervisor_.Start(core::Context::Background(), cfg);
  if (!started) {
    start_error_ = started.error().text();
    return;
  }
  base_url_ = supervisor_.Status().baseUrl;
  started_ = true;
}

ServiceHarness::~ServiceHarness() {
  // The service is stopped before the fake model, and any error from stopping it is ignored.
  core::IgnoreError(supervisor_.Stop(core::Context::Background()), "the tree is killed either way");
  model_.Stop();
}

httplib::Result ServiceHarness::Get(const std::string& path, bool with_token) {
  auto [host, port] = HostPort(base_url_);
  httplib::Client c(host, port);
  return c.Get(path, with_token ? Auth(token_) : httplib::Headers{});
}

httplib::Result ServiceHarness::Post(const std::string& path, const json& body) {
  auto [host, port] = HostPort(base_url_);
  httplib::Client c(host, port);
  return c.Post(path, Auth(token_), body.dump(), "application/json");
}

httplib::Result ServiceHarness::Delete(const std::string& path) {
  auto [host, port] = HostPort(base_url_);
  httplib::Client c(host, port);
  return c.Delete(path, Auth(token_));
}

std::unique_ptr<TurnStream> ServiceHarness::Turn(const std::string& conversation, json fields) {
  // The defaults form a complete turn in manual permission mode. The turnId is random, so a test
  // that must refer to its turn passes its own.
  json body = {{"protocolVersion", 1},
               {"client", {{"appKey", "test"}, {"appVersion", "1.0.0"}, {"instanceId", "test"}}},
               {"documentId", "scratch"},
               {"conversationId", conversation},
               {"turnId", "turn-" + std::to_string(std::rand())},
               {"prompt", "hello"},
               {"model", kModel},
               {"permissionMode", "manual"},
               {"attachmentIds", json::array()},
               {"contextPaths", json::array()},
               {"contexts", json::array()}};
  // update replaces top-level keys only, so a nested object such as client is replaced whole, not
  // merged.
  if (fields.is_object()) body.update(fields);
  return std::make_unique<TurnStream>(base_url_, token_,
                                      "/v1/conversations/" + conversation + "/turns", body.dump());
}

}  // namespace velmdoc::agentservice::testing
