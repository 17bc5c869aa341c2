/*
 * Runs a loopback HTTP server imitating a chat completions endpoint for a translation client. It
 * reads paragraphs from the JSON in the last user message and answers with made-up translations of
 * each. A FakeChatControl given to Set decides whether to demand an API key, hang, fail with a
 * status, return broken JSON, repeat text, drop the last paragraph or strip placeholders. All
 * counters and the control sit under one mutex that each handler holds for its whole run. Requests
 * are therefore handled one at a time, except while a hanging one waits.
 */
#include "support/fake_chat_server.h"

#include <httplib.h>

#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

namespace velmdoc::testing {
namespace {

using nlohmann::json;

// Writes a three-byte UTF-8 sequence, which is right only for code points from 0x800 to 0xFFFF;
// Translate passes values from 0x4E00 to 0x9DFF.
void AppendCodepoint(std::string& out, unsigned cp) {
  out += static_cast<char>(0xE0 | (cp >> 12));
  out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
  out += static_cast<char>(0x80 | (cp & 0x3F));
}

// The length of the placeholder ("{v12}") at `at`, or 0: other braces are text to translate.
std::size_t PlaceholderLength(const std::string& text, std::size_t at) {
  // For "{v12}" this returns 5; "{v}", "{x}" and a "{v1" that ends the text all return 0.
  if (text.compare(at, 2, "{v") != 0) return 0;
  std::size_t end = at + 2;
  while (end < text.size() && std::isdigit(static_cast<unsigned char>(text[end]))) ++end;
  if (end == at + 2 || end >= text.size() || text[end] != '}') return 0;
  return end + 1 - at;
}

}  // namespace

struct FakeChatServer::Impl {
  httplib::Server server;
  std::thread thread;
  int port = 0;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  FakeChatControl control;              // guarded by mu
  std::vector<std::string> paragraphs;  // guarded by mu
  int requests = 0;                     // guarded by mu
  int in_progress = 0;                  // guarded by mu
  bool released = false;                // guarded by mu
  int failures = 0;                     // guarded by mu
  int requests_at_set = 0;              // guarded by mu
  int hanging = 0;                      // guarded by mu

  void Handle(const httplib::Request& req, httplib::Response& res);
};

// Keeps placeholders whole, maps each run of letters to two characters derived from a hash of its
// lowercased letters, drops spaces and copies every other byte. So "Hi {v1}!" becomes two
// characters, then "{v1}", then "!", and "hi" and "HI" give the same output.
std::string FakeChatServer::Translate(const std::string& text) {
  std::string out;
  std::size_t i = 0;
  while (i < text.size()) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (std::size_t n = PlaceholderLength(text, i); n > 0) {
      out += text.substr(i, n);
      i += n;
      continue;
    }
    if (std::isalpha(c)) {
      std::size_t j = i;
      unsigned h = 2166136261u;
      while (j < text.size() && std::isalpha(static_cast<unsigned char>(text[j]))) {
        h = (h ^ static_cast<unsigned char>(std::tolower(text[j]))) * 16777619u;
        ++j;
      }
      // h % 0x5000 keeps each code point within 0x4E00 to 0x9DFF; the second character is taken
      // from the hash's upper 16 bits.
      AppendCodepoint(out, 0x4E00 + h % 0x5000);
      AppendCodepoint(out, 0x4E00 + (h >> 16) % 0x5000);
      i = j;
      continue;
    }
    if (c != ' ') out += static_cast<char>(c);
    ++i;
  }
  return out;
}

void FakeChatServer::Impl::Handle(const httplib::Request& req, httplib::Response& res) {
  std::unique_lock lock(mu);
  ++requests;
  ++in_progress;
  cv.notify_all();
  // The control is copied so a Set made while this request waits in cv.wait_for cannot change how
  // it is answered.
  FakeChatControl c = control;
  // The lock is held for the whole request (waits release it), so this runs under it.
  struct Done {
    int& n;
    ~Done() { --n; }
  } done{in_progress};
  if (!c.api_key.empty() && req.get_header_value("Authorization") != "Bearer " + c.api_key) {
    res.status = 401;
    res.set_content(R"({"error":{"message":"invalid api key"}})", "application/json");
    return;
  }
  // requests counts since construction and requests_at_set is its value at the last Set. So with
  // hang_after 2, the first two requests after Set are answered and every later one hangs; a
  // hang_after below 0 turns this off.
  if (c.hang || (c.hang_after >= 0 && requests - requests_at_set > c.hang_after)) {
    ++hanging;
    cv.notify_all();
    // Waits up to 60 seconds for Release with the lock given up meanwhile, then answers 503 with
    // no body either way.
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return released; });
    --hanging;
    res.status = 503;
    return;
  }
  // fail_times below 0 fails every request; otherwise only the first fail_times requests after the
  // last Set fail, since Set resets failures.
  if (c.fail_status != 0 && (c.fail_times < 0 || failures < c.fail_times)) {
    ++failures;
    res.status = c.fail_status;
    res.set_content(R"({"error":{"message":"failing on purpose"}})", "application/json");
    return;
  }
  if (c.malformed) {
    res.set_content("{\"choices\": [ this is not json", "application/json");
    return;
  }
  json body = json::parse(req.body, nullptr, false);
  json user;
  // Only the last user message counts. Its content must itself be JSON with a paragraphs array of
  // id and text objects, otherwise the reply has no translations.
  if (body.is_object() && body["messages"].is_array()) {
    for (const json& m : body["messages"]) {
      if (m.value("role", "") == "user") user = json::parse(m.value("content", ""), nullptr, false);
    }
  }
  json items = user.is_object() ? user.value("paragraphs", json::array()) : json::array();
  json out = json::array();
  for (std::size_t k = 0; k < items.size(); ++k) {
    std::string text = items[k].value("text", "");
    // Every received paragraph is recorded, including one left out of the answer by drop_last.
    paragraphs.push_back(text);
    if (c.drop_last && k + 1 == items.size()) continue;
    std::string translated = Translate(text);
    // With repeat 3 the translation appears three times in a row; a repeat of 1 or less gives it
    // once.
    for (int i = 1; i < c.repeat; ++i) translated += Translate(text);
    if (c.drop_placeholders) {
      for (std::size_t p = 0; p < translated.size();) {
        if (std::size_t n = PlaceholderLength(translated, p); n > 0) {
          translated.erase(p, n);
        } else {
          ++p;
        }
      }
    }
    out.push_back({{"id", items[k].value("id", "")}, {"text", translated}});
  }
  // The translations travel as a JSON string inside the assistant message content, shaped as
  // {"translations":[{"id","text"}]}.
  json reply = {
      {"choices",
       {{{"index", 0},
         {"message", {{"role", "assistant"}, {"content", json{{"translations", out}}.dump()}}}}}},
      {"usage", {{"prompt_tokens", 10}, {"completion_tokens", 10}}}};
  res.set_content(reply.dump(), "application/json");
}

FakeChatServer::FakeChatServer() : impl_(std::make_unique<Impl>()) {}
FakeChatServer::~FakeChatServer() { Stop(); }

bool FakeChatServer::Start(int port) {
  auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    impl_->Handle(req, res);
  };
  // One request per connection: a kept-alive connection would hold Stop() for seconds.
  impl_->server.set_keep_alive_max_count(1);
  // Without this each answer waits for the client's delayed acknowledgement (about 40 ms), which
  // benches would count as the engine's own time.
  impl_->server.set_tcp_nodelay(true);
  impl_->server.Post("/v1/chat/completions", handler);
  impl_->server.Post("/chat/completions", handler);
  // Port 0 picks a free port; an explicit port that cannot be bound leaves port at -1, and Start
  // returns false.
  impl_->port = port == 0 ? impl_->server.bind_to_any_port("127.0.0.1")
                          : (impl_->server.bind_to_port("127.0.0.1", port) ? port : -1);
  if (impl_->port <= 0) return false;
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  return true;
}

void FakeChatServer::Stop() {
  // Releasing first wakes any handler in its 60-second hang so it answers, and the join does not
  // wait on it.
  Release();
  if (impl_->thread.joinable()) {
    impl_->server.stop();
    impl_->thread.join();
  }
}

int FakeChatServer::port() const { return impl_->port; }
std::string FakeChatServer::base_url() const {
  return "http://127.0.0.1:" + std::to_string(impl_->port) + "/v1";
}

void FakeChatServer::Set(const FakeChatControl& control) {
  std::lock_guard lock(impl_->mu);
  impl_->control = control;
  // Resetting failures and taking requests as the baseline make fail_times and hang_after count
  // from this Set.
  impl_->failures = 0;
  impl_->released = false;
  impl_->requests_at_set = impl_->requests;
}

void FakeChatServer::Release() {
  std::lock_guard lock(impl_->mu);
  impl_->released = true;
  impl_->cv.notify_all();
}

std::vector<std::string> FakeChatServer::Paragraphs() const {
  std::lock_guard lock(impl_->mu);
  return impl_->paragraphs;
}

int FakeChatServer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}

// True once a handler is parked in the hang wait, so a test can act while a request is known to be
// stuck.
bool FakeChatServer::WaitForHanging(int ms) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return impl_->hanging > 0; });
}

// Waits for a request currently inside Handle, not one already answered, since in_progress drops
// back as each handler returns.
bool FakeChatServer::WaitForRequest(int ms) const {
  std::unique_lock lock(impl_->mu);
  return impl_->cv.wait_for(lock, std::chrono::milliseconds(ms),
                            [&] { return impl_->in_progress > 0; });
}

}  // namespace velmdoc::testing
