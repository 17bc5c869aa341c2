// The fake gateway (tests/fakes/fake_gateway) as a child process, with its control interface.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace velmdoc::testing {

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  // Starts it and reads its address; fails the current test on error.
  void Start();
  // "http://127.0.0.1:PORT".
  const std::string& url() const { return url_; }

  // POST /__admin/<path> with `body`; returns the answer's JSON.
  nlohmann::json Admin(const std::string& path,
                       const nlohmann::json& body = nlohmann::json::object());
  // Merges switches into the control record.
  void Control(const nlohmann::json& patch) { Admin("control", patch); }
  // A fresh signed-in session: accessToken, refreshToken, expiresIn, userId.
  nlohmann::json Session() { return Admin("session"); }
  // Calls, keys and tokens so far.
  nlohmann::json State();
  // The recorded calls to `path` (any method when `method` is empty).
  int Calls(const std::string& method, const std::string& path);

 private:
  struct Child;
  std::unique_ptr<Child> child_;
  std::string url_;
};

}  // namespace velmdoc::testing
