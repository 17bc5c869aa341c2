/*
 * Runs the fake gateway executable as a child process, learns its address from the banner line the
 * child prints, and drives it through its HTTP admin routes. Start must run before Admin, State or
 * Calls, because each builds a client from url_, which stays empty until then. Control and Session
 * go through Admin, and Calls counts entries in the call list that State returns.
 */
#include "support/fake_gateway.h"

#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>

#include "platform/process.h"
#include "support/banner_child.h"

namespace velmdoc::testing {
namespace {

constexpr const char* kBanner = "fake_gateway: listening on ";

}  // namespace

struct FakeGateway::Child {
  // Port 0 lets the child choose a free port itself; the port it actually uses comes back in the
  // banner.
  platform::Process process = platform::Command(VELMDOC_FAKE_GATEWAY, {"--port", "0"});
};

FakeGateway::FakeGateway() = default;

// With no Start there is no child to stop. Kill comes first, then a Wait bounded at ten seconds,
// so the destructor cannot block forever.
FakeGateway::~FakeGateway() {
  if (!child_) return;
  child_->process.Kill();
  (void)child_->process.Wait(std::chrono::seconds(10));
}

void FakeGateway::Start() {
  child_ = std::make_unique<Child>();
  url_ = StartAndReadAddress(child_->process, kBanner);
  ASSERT_FALSE(url_.empty());
}

nlohmann::json FakeGateway::Admin(const std::string& path, const nlohmann::json& body) {
  httplib::Client c(url_);
  c.set_read_timeout(std::chrono::seconds(90));  // await-stalls answers only when its wait ends
  auto res = c.Post("/__admin/" + path, body.dump(), "application/json");
  // A missing or non-200 answer marks the test failed, but a body that did arrive is still parsed
  // and returned.
  EXPECT_TRUE(res && res->status == 200) << "admin " << path;
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

nlohmann::json FakeGateway::State() {
  httplib::Client c(url_);
  auto res = c.Get("/__admin/state");
  EXPECT_TRUE(res && res->status == 200);
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

int FakeGateway::Calls(const std::string& method, const std::string& path) {
  int n = 0;
  const nlohmann::json state = State();
  for (const auto& call : state["calls"]) {
    if (call["path"] == path && (method.empty() || call["method"] == method)) ++n;
  }
  return n;
}

}  // namespace velmdoc::testing
