/*
 * Runs the fake model service executable as a child, in the given style and optionally over HTTPS,
 * and reads its address from the banner it prints. Control, Release and Calls all go through
 * Admin, which sends GET or POST requests to /__admin/ routes. Start must come first, because it
 * is what sets url_.
 */
#include "support/fake_model_service.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include "platform/process.h"
#include "support/banner_child.h"

namespace velmdoc::testing {

struct FakeModelService::Child {
  platform::Process process;
};

FakeModelService::FakeModelService(std::string style, bool tls)
    : style_(std::move(style)), tls_(tls) {}

FakeModelService::~FakeModelService() {
  if (!child_) return;
  child_->process.Kill();
  (void)child_->process.Wait(std::chrono::seconds(10));
}

void FakeModelService::Start() {
  std::vector<std::string> args = {"--style", style_, "--port", "0"};
  // The flag is added only when TLS was asked for in the constructor.
  if (tls_) args.push_back("--tls");
  child_ = std::make_unique<Child>(Child{platform::Command(VELMDOC_FAKE_MODEL_SERVICE, args)});
  url_ = StartAndReadAddress(child_->process, "fake_model_service: listening on ");
  ASSERT_FALSE(url_.empty());
}

nlohmann::json FakeModelService::Admin(const std::string& method, const std::string& path,
                                       const nlohmann::json& body) {
  httplib::Client c(url_);
  // The HTTPS mode serves a self-signed certificate, so verification is turned off; otherwise
  // every admin call would fail.
  c.enable_server_certificate_verification(false);
  // Only the exact string "GET" sends a GET; any other method posts `body` as JSON.
  auto res = method == "GET" ? c.Get("/__admin/" + path)
                             : c.Post("/__admin/" + path, body.dump(), "application/json");
  EXPECT_TRUE(res && res->status == 200) << "admin " << path;
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

void FakeModelService::Control(const nlohmann::json& patch) { Admin("POST", "control", patch); }
void FakeModelService::Release() { Admin("POST", "release", nlohmann::json::object()); }
// Reads the whole state and returns only its "calls" member.
nlohmann::json FakeModelService::Calls() { return Admin("GET", "state", nullptr)["calls"]; }

}  // namespace velmdoc::testing
