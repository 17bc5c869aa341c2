// A stand-in for an OpenAI-compatible chat-completions service on loopback. It "translates"
// deterministically (every word becomes two CJK characters, placeholders like {v1} stay, other
// braces are text like any other), records every paragraph it saw, and has switches for the
// failures a model service shows.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace velmdoc::testing {

struct FakeChatControl {
  int fail_status = 0;             // answer this status (401, 429, 500...) ...
  int fail_times = -1;             // ... this many times, then work; -1: always
  bool malformed = false;          // a body that is not JSON
  bool hang = false;               // never answer (until Release or Stop)
  int hang_after = -1;             // answer this many requests after Set, then hang; -1: never
  bool drop_placeholders = false;  // replies lose every {vN}
  bool drop_last = false;          // replies leave out the last paragraph of each request
  int repeat = 1;                  // each translation is this many times as long
  std::string api_key;             // required bearer key; empty: any
};

class FakeChatServer {
 public:
  FakeChatServer();
  ~FakeChatServer();  // Stop()
  FakeChatServer(const FakeChatServer&) = delete;
  FakeChatServer& operator=(const FakeChatServer&) = delete;

  // Listens on 127.0.0.1 (a free port, or `port`); false when it cannot.
  bool Start(int port = 0);
  void Stop();
  int port() const;
  std::string base_url() const;  // "http://127.0.0.1:<port>/v1"

  void Set(const FakeChatControl& control);
  // Lets hanging requests go (they answer 503).
  void Release();

  // Every paragraph text of every request, in arrival order.
  std::vector<std::string> Paragraphs() const;
  int Requests() const;
  // Blocks until a request is in progress or `ms` pass; true when one is.
  bool WaitForRequest(int ms) const;
  // Blocks until a request hangs or `ms` pass; true when one does.
  bool WaitForHanging(int ms) const;

  // What the fake makes of a text.
  static std::string Translate(const std::string& text);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace velmdoc::testing
