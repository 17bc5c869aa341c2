/*
 * Runs an HTTP server on loopback in its own thread that records each posted request body. It
 * answers each one with the next reply from a test-supplied script, encoded as an Anthropic or an
 * OpenAI server-sent event stream depending on the route. One mutex guards the script, the
 * recorded requests and the release and stop flags. One condition variable wakes both tests
 * waiting for requests and hanging replies waiting for Release or Stop. The port is chosen in
 * Start, so base_url means nothing before Start succeeds.
 */
#include "support/fake_agent_model.h"

#include <httplib.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

namespace velmdoc::testing {
namespace {

using nlohmann::json;

// Splits text into 8-byte pieces so replies arrive as several deltas: "hello world!" gives "hello
// wo" and "rld!", and empty text gives none.
std::vector<std::string> Pieces(const std::string& text) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < text.size(); i += 8) out.push_back(text.substr(i, 8));
  return out;
}

// One server-sent event: an optional event line, the JSON on a data line, and a blank line ending
// the event.
std::string Sse(const json& data, const std::string& event = "") {
  std::string out = event.empty() ? "" : "event: " + event + "\n";
  return out + "data: " + data.dump() + "\n\n";
}

// Emits message_start, then one content block each for thinking, text and tool call when set,
// numbered from 0 in that order. It follows them with message_delta, whose stop_reason is tool_use
// or end_turn, and message_stop; the token counts are fixed.
std::string AnthropicStream(const ScriptedReply& r) {
  std::string s =
      Sse({{"type", "message_start"}, {"message", {{"usage", {{"input_tokens", 120}}}}}},
          "message_start");
  int index = 0;
  auto block = [&](const json& start, const std::string& delta_type, const std::string& key,
                   const std::string& text) {
    s += Sse({{"type", "content_block_start"}, {"index", index}, {"content_block", start}});
    for (const auto& p : Pieces(text)) {
      s += Sse({{"type", "content_block_delta"},
                {"index", index},
                {"delta", {{"type", delta_type}, {key, p}}}});
    }
    s += Sse({{"type", "content_block_stop"}, {"index", index}});
    ++index;
  };
  if (!r.thinking.empty())
    block({{"type", "thinking"}, {"thinking", ""}}, "thinking_delta", "thinking", r.thinking);
  if (!r.text.empty()) block({{"type", "text"}, {"text", ""}}, "text_delta", "text", r.text);
  if (!r.tool_name.empty()) {
    // raw_tool_input takes precedence over tool_input so a test can stream arguments that are not
    // valid JSON.
    std::string args = r.raw_tool_input.empty() ? r.tool_input.dump() : r.raw_tool_input;
    block({{"type", "tool_use"},
           {"id", "toolu_" + std::to_string(std::rand())},
           {"name", r.tool_name},
           {"input", json::object()}},
          "input_json_delta", "partial_json", args);
  }
  s += Sse({{"type", "message_delta"},
            {"delta", {{"stop_reason", r.tool_name.empty() ? "end_turn" : "tool_use"}}},
            {"usage", {{"output_tokens", 42}}}});
  s += Sse({{"type", "message_stop"}});
  return s;
}

// Each piece becomes a chunk with a single choice. A tool call opens with its id, its name and
// empty arguments, then the arguments follow in pieces under the same index 0.
std::string OpenAIStream(const ScriptedReply& r) {
  std::string s;
  auto chunk = [&s](const json& delta, const json& finish = nullptr) {
    s += Sse(
        {{"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
  };
  for (const auto& p : Pieces(r.thinking)) chunk({{"reasoning_content", p}});
  for (const auto& p : Pieces(r.text)) chunk({{"content", p}});
  if (!r.tool_name.empty()) {
    std::string args = r.raw_tool_input.empty() ? r.tool_input.dump() : r.raw_tool_input;
    chunk({{"tool_calls",
            json::array({{{"index", 0},
                          {"id", "call_" + std::to_string(std::rand())},
                          {"type", "function"},
                          {"function", {{"name", r.tool_name}, {"arguments", ""}}}}})}});
    for (const auto& p : Pieces(args)) {
      chunk({{"tool_calls", json::array({{{"index", 0}, {"function", {{"arguments", p}}}}})}});
    }
  }
  // The last choice chunk carries only the finish reason, followed by a usage chunk with no
  // choices and the [DONE] marker.
  chunk(json::object(), r.tool_name.empty() ? "stop" : "tool_calls");
  s += Sse(
      {{"choices", json::array()}, {"usage", {{"prompt_tokens", 120}, {"completion_tokens", 42}}}});
  s += "data: [DONE]\n\n";
  return s;
}

}  // namespace

struct FakeAgentModel::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::deque<ScriptedReply> script;  // guarded by mu
  std::vector<json> requests;        // guarded by mu
  bool released = false;             // guarded by mu
  bool stopping = false;             // guarded by mu

  // Takes the next scripted reply under the lock, or "(script ended)" when the script is used up,
  // and builds the response after the lock is released.
  void Handle(const httplib::Request& req, httplib::Response& res, bool anthropic) {
    ScriptedReply reply = ScriptedReply::Text("(script ended)");
    {
      std::lock_guard lock(mu);
      // A body that is not a JSON object is still recorded, as an empty object with only its path,
      // so the recorded count matches arrivals.
      json body = json::parse(req.body, nullptr, false);
      if (!body.is_object()) body = json::object();
      body["path"] = req.path;
      requests.push_back(std::move(body));
      if (!script.empty()) {
        reply = std::move(script.front());
        script.pop_front();
      }
      // Wakes WaitForRequests callers, which count every request since construction, not since the
      // last Script.
      cv.notify_all();
    }
    // A nonzero status sends an error body and no stream, whatever else the reply holds.
    if (reply.status != 0) {
      res.status = reply.status;
      res.set_content(json{{"error", {{"type", "error"}, {"message", reply.error_message}}}}.dump(),
                      "application/json");
      return;
    }
    if (reply.hang) {
      // The wait runs in 50 ms slices because nothing notifies the condition variable when the
      // client disconnects; Release and Stop wake it at once.
      res.set_chunked_content_provider("text/event-stream",
                                       [this](size_t, httplib::DataSink& sink) {
                                         std::unique_lock lock(mu);
                                         // Held until released; a client that left ends the wait
                                         // too.
                                         while (!released && !stopping && sink.is_writable())
                                           cv.wait_for(lock, std::chrono::milliseconds(50));
                                         // Ends the chunked response without any events.
                                         sink.done();
                                         return true;
                                       });
      return;
    }
    std::string stream = anthropic ? AnthropicStream(reply) : OpenAIStream(reply);
    res.set_content(stream, "text/event-stream");
  }
};

FakeAgentModel::FakeAgentModel() : impl_(std::make_unique<Impl>()) {}
FakeAgentModel::~FakeAgentModel() { Stop(); }

bool FakeAgentModel::Start() {
  impl_->server.Post("/v1/messages", [this](const httplib::Request& q, httplib::Response& s) {
    impl_->Handle(q, s, true);
  });
  impl_->server.Post(
      "/v1/chat/completions",
      [this](const httplib::Request& q, httplib::Response& s) { impl_->Handle(q, s, false); });
  impl_->server.Get("/v1/models", [](const httplib::Request&, httplib::Response& s) {
    s.set_content(R"({"data":[{"id":"fake-model"}]})", "application/json");
  });
  impl_->server.Get("/__requests", [this](const httplib::Request&, httplib::Response& s) {
    s.set_content(json(Requests()).dump(), "application/json");
  });
  // Model services stream with Nagle's algorithm off; without this each streamed answer waits
  // for the reader's delayed acknowledgement (about 40 ms), which the turn bench would count as
  // the agent service's own time.
  impl_->server.set_tcp_nodelay(true);
  impl_->port = impl_->server.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) return false;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return true;
}

// Sets stopping first so any hanging reply leaves its wait, which lets server.stop and the join
// finish.
void FakeAgentModel::Stop() {
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    impl_->cv.notify_all();
  }
  impl_->server.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeAgentModel::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port);
}

void FakeAgentModel::Script(std::vector<ScriptedReply> replies) {
  std::lock_guard lock(impl_->mu);
  impl_->script.assign(replies.begin(), replies.end());
  // Clears released so hang replies in the new script hold again until the next Release.
  impl_->released = false;
}

void FakeAgentModel::Release() {
  std::lock_guard lock(impl_->mu);
  // Stays set until the next Script, so later hang replies in the same script return at once.
  impl_->released = true;
  impl_->cv.notify_all();
}

std::vector<json> FakeAgentModel::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// The predicate is checked before waiting, so this returns true at once when n requests have
// already arrived.
bool FakeAgentModel::WaitForRequests(std::size_t n, int ms) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return impl_->requests.size() >= n; });
}

}  // namespace velmdoc::testing
