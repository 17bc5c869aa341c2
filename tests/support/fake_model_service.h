// The fake custom model service (tests/fakes/fake_model_service) as a child process.
#pragma once

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace velmdoc::testing {

class FakeModelService {
 public:
  // `style` "openai" or "anthropic"; `tls` serves HTTPS with a self-signed certificate.
  FakeModelService(std::string style, bool tls = false);
  ~FakeModelService();
  FakeModelService(const FakeModelService&) = delete;
  FakeModelService& operator=(const FakeModelService&) = delete;

  // Starts it and reads its address; fails the current test on error.
  void Start();
  // "http[s]://127.0.0.1:PORT".
  const std::string& url() const { return url_; }

  // Merges switches into the control record.
  void Control(const nlohmann::json& patch);
  // Ends every request held by the "hang" switch.
  void Release();
  // The calls so far: method, path, query, authorization, xApiKey, anthropicVersion, body.
  nlohmann::json Calls();

 private:
  nlohmann::json Admin(const std::string& method, const std::string& path,
                       const nlohmann::json& body);

  struct Child;
  std::unique_ptr<Child> child_;
  std::string style_;
  bool tls_;
  std::string url_;
};

}  // namespace velmdoc::testing
