// What a local client of a running instance needs: authorised loopback requests, multipart
// uploads, server-sent event streams and a small PDF to send.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "core/context.h"
#include "net/http.h"
#include "support/fixtures.h"

namespace velmdoc::testing {

// The whole file, or empty when it cannot be read.
std::string ReadIfPresent(const std::string& path);
// The child's output on `fd` up to the first line end, or what came before `bound` passed.
std::string ReadLine(int fd, std::chrono::steady_clock::duration bound);

// Discovery files and readiness have nothing to wait on from a test: poll them with a bound.
template <typename Pred>
bool PollUntil(Pred pred, std::chrono::steady_clock::duration bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return pred();
}

// A loopback HTTP endpoint reached with a bearer token.
struct Endpoint {
  std::string base_url;  // "http://127.0.0.1:<port>" plus any route prefix
  std::string token;

  // Any answered status is returned; a transport failure gives status 0 with the error as body.
  net::Response Send(const std::string& method, const std::string& path, std::string body = {},
                     net::Headers headers = {}) const;
};

// An environment for a started instance: this process's without HOME, USERPROFILE, the displays
// and every VELMDOC_ variable, plus HOME=`home` and the fake engine driven by `control_path`.
std::vector<std::string> FakeEngineEnvironment(const std::string& home,
                                               const std::string& control_path);

struct MultipartFile {
  std::string field;
  std::string file_name;
  std::string data;
};

// A "multipart/form-data" body with `fields` first, then the file; returns the content type.
std::string MultipartBody(const std::map<std::string, std::string>& fields,
                          const MultipartFile& file, std::string& content_type);

// A whole PDF file: the header in front and the end-of-file marker at the back.
bool LooksLikePDF(const std::string& data);

struct StreamEvent {
  std::string name;  // "message" when the event names none
  nlohmann::json data;
};

// Follows a server-sent event stream on a thread of its own and keeps every event, so tests can
// wait for what they expect to arrive.
class EventStream {
 public:
  using Predicate = std::function<bool(const std::vector<StreamEvent>&)>;

  EventStream(std::string url, const std::string& token);
  ~EventStream();  // ends the stream
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;

  // True once any byte of the body arrived (a comment counts).
  bool WaitOpen(std::chrono::milliseconds bound);
  // True when `done` holds for the events received so far before `bound` passes; false at once
  // when the stream has ended without it.
  bool WaitFor(const Predicate& done, std::chrono::milliseconds bound);
  std::vector<StreamEvent> Events() const;

 private:
  void Feed(std::string_view chunk);

  core::Context ctx_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;                // guarded by mu_
  bool ended_ = false;               // guarded by mu_
  std::string pending_;              // guarded by mu_
  std::vector<StreamEvent> events_;  // guarded by mu_
  std::thread thread_;
};

}  // namespace velmdoc::testing
