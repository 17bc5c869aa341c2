/*
 * Client helpers that integration tests use to talk to a running instance. Endpoint::Send adds the
 * bearer token, a 60-second timeout and a direct connection to each request. It turns a transport
 * error into an empty response whose body holds the error text. EventStream starts its request on
 * a background thread in the constructor. Feed, the body callback, parses server-sent event blocks
 * into events_ under mu_ and wakes waiters through cv_. The thread sets ended_ when the request
 * returns, and the destructor cancels the shared context before joining, so Feed never runs on a
 * destroyed object.
 */
#include "integration/pdf_serve_client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "platform/process.h"

namespace velmdoc::testing {

using namespace std::chrono_literals;

// A file that cannot be opened gives a stream with nothing to copy, so the result is an empty
// string and no error is raised.
std::string ReadIfPresent(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Reads one byte per poll, so nothing past the newline is taken from the pipe. The deadline is
// fixed up front, so `bound` limits the whole call rather than each byte.
std::string ReadLine(int fd, std::chrono::steady_clock::duration bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  std::string line;
  for (;;) {
    // Recomputed on every byte against the same deadline. A remainder under one millisecond
    // truncates to zero and counts as expired.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    // On expiry, timeout or poll error, the partial line gathered so far is returned.
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return line;
    char c;
    // End of file, a read error and the newline all end the line; the newline itself is not kept.
    if (::read(fd, &c, 1) != 1 || c == '\n') return line;
    line += c;
  }
}

net::Response Endpoint::Send(const std::string& method, const std::string& path, std::string body,
                             net::Headers headers) const {
  net::Request req;
  req.method = method;
  req.url = base_url + path;
  req.body = std::move(body);
  req.headers = std::move(headers);
  // Applied after the caller's headers are moved in, so every request carries this endpoint's
  // token.
  req.headers.Set("Authorization", "Bearer " + token);
  req.timeout = 60s;
  req.proxy = net::Proxy::Direct();
  auto resp = net::Client().Do(core::Context::Background(), std::move(req));
  // The failed response keeps its default status, and the body carries the transport error so
  // assertions can print it.
  if (resp) return *resp;
  net::Response failed;
  failed.body = resp.error().text();
  return failed;
}

std::vector<std::string> FakeEngineEnvironment(const std::string& home,
                                               const std::string& control_path) {
  auto env = platform::CurrentEnvironment();
  // Drops the real home and displays so the child never touches the user's files or screen. Drops
  // every VELMDOC_ variable so only the two added below reach the instance.
  std::erase_if(env, [](const std::string& e) {
    return e.starts_with("HOME=") || e.starts_with("USERPROFILE=") || e.starts_with("DISPLAY=") ||
           e.starts_with("WAYLAND_DISPLAY=") || e.starts_with("VELMDOC_");
  });
  env.push_back("HOME=" + home);
  env.push_back(std::string("VELMDOC_PDFMATHTRANSLATE_NEXT_PATH=") + VELMDOC_FAKES_DIR +
                "/fake_engine");
  env.push_back("VELMDOC_FAKE_ENGINE_CONTROL=" + control_path);
  return env;
}

// std::map iterates in key order, so {sourceLanguage, targetLanguage, outputKind} is emitted as
// outputKind, sourceLanguage, targetLanguage. The body is well formed only while the boundary text
// appears in no value or file data.
std::string MultipartBody(const std::map<std::string, std::string>& fields,
                          const MultipartFile& file, std::string& content_type) {
  const std::string boundary = "velmdoc-test-boundary-7f3a";
  content_type = "multipart/form-data; boundary=" + boundary;
  std::string body;
  for (const auto& [name, value] : fields) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + name + "\"\r\n\r\n" +
            value + "\r\n";
  }
  // The file part comes last and is followed by the closing boundary, which ends in "--".
  body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + file.field +
          "\"; filename=\"" + file.file_name + "\"\r\nContent-Type: application/pdf\r\n\r\n" +
          file.data + "\r\n--" + boundary + "--\r\n";
  return body;
}

// Trailing CR and LF are trimmed only for the end check. "%PDF-1.7 … %%EOF\r\n" passes, but a
// leading blank line fails, because the header must start at byte 0.
bool LooksLikePDF(const std::string& data) {
  std::string_view tail(data);
  while (!tail.empty() && (tail.back() == '\n' || tail.back() == '\r')) tail.remove_suffix(1);
  return data.starts_with("%PDF-") && tail.ends_with("%%EOF");
}

EventStream::EventStream(std::string url, const std::string& token)
    : ctx_(core::Context::WithCancel(core::Context::Background())) {
  net::Request req;
  req.url = std::move(url);
  req.headers.Set("Authorization", "Bearer " + token);
  req.headers.Set("Accept", "text/event-stream");
  req.proxy = net::Proxy::Direct();
  // Returning Ok keeps the client delivering chunks until the server closes the stream or ctx_ is
  // cancelled.
  req.on_body = [this](std::string_view chunk) {
    Feed(chunk);
    return core::Ok();
  };
  // The request is moved into the thread, and Do blocks for the stream's whole life. Its result is
  // ignored: any end, clean or failed, just sets ended_ so waiters stop waiting.
  thread_ = std::thread([this, req = std::move(req)] {
    (void)net::Client().Do(ctx_, req);
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  });
}

EventStream::~EventStream() {
  // Cancelling first is what lets join return. Without it, join would block until the server
  // closed the stream.
  ctx_.Cancel();
  thread_.join();
}

bool EventStream::WaitOpen(std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // wait_for returns the predicate's value, so the result is false on timeout and also when the
  // stream ended before any body byte.
  return cv_.wait_for(lock, bound, [this] { return open_ || ended_; }) && open_;
}

bool EventStream::WaitFor(const Predicate& done, std::chrono::milliseconds bound) {
  std::unique_lock lock(mu_);
  // `done` runs while mu_ is held, so it must not call Events(), which would lock the same
  // non-recursive mutex.
  cv_.wait_for(lock, bound, [&] { return ended_ || done(events_); });
  // Re-evaluated after the wait so the answer reflects the events held at that moment, even after
  // a timeout.
  return done(events_);
}

std::vector<StreamEvent> EventStream::Events() const {
  std::lock_guard lock(mu_);
  return events_;
}

// Blocks end with an empty line; "event:" names one, "data:" lines carry it, ":" lines are
// comments.
void EventStream::Feed(std::string_view chunk) {
  std::lock_guard lock(mu_);
  // Set for any chunk, including one holding only a comment, which is what WaitOpen relies on.
  open_ = true;
  pending_.append(chunk);
  // Removing every CR turns CRLF framing into LF, so a single "\n\n" search finds block ends
  // either way.
  std::erase(pending_, '\r');
  // Only complete blocks are taken; a tail without its blank line stays in pending_ for the next
  // chunk. For "data: 1\n\nda", end is 7, the block is "data: 1\n" and "da" remains.
  for (std::size_t end; (end = pending_.find("\n\n")) != std::string::npos;) {
    // The block keeps its last newline so the inner loop below also sees the final line.
    std::string block = pending_.substr(0, end + 1);
    pending_.erase(0, end + 2);
    StreamEvent event{"message", nullptr};
    std::string data;
    bool has_data = false;
    for (std::size_t at = 0, nl; (nl = block.find('\n', at)) != std::string::npos; at = nl + 1) {
      std::string_view line(block.data() + at, nl - at);
      if (line.starts_with("event:")) {
        // One space after the colon is optional: "event: job" and "event:job" both give "job".
        event.name = std::string(line.substr(line.starts_with("event: ") ? 7 : 6));
      } else if (line.starts_with("data:")) {
        // Several data lines are joined with newlines before parsing, so one JSON value may span
        // lines.
        if (has_data) data += '\n';
        data += line.substr(line.starts_with("data: ") ? 6 : 5);
        has_data = true;
      }
    }
    // A block with only comments or an event name adds no event.
    if (!has_data) continue;
    // Invalid JSON gives a discarded value rather than throwing; the event is still stored, and
    // its data fails is_object checks.
    event.data = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/false);
    events_.push_back(std::move(event));
  }
  // One notification covers every block parsed from this chunk.
  cv_.notify_all();
}

}  // namespace velmdoc::testing
