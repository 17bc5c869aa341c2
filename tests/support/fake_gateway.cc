#include "support/fake_gateway.h"

#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>

#include "platform/process.h"

namespace velmdoc::testing {
namespace {

constexpr auto kStartBound = std::chrono::seconds(15);
constexpr const char* kBanner = "fake_gateway: listening on ";

}  // namespace

struct FakeGateway::Child {
  platform::Process process = platform::Command(VELMDOC_FAKE_GATEWAY, {"--port", "0"});
};

FakeGateway::FakeGateway() = default;

FakeGateway::~FakeGateway() {
  if (!child_) return;
  child_->process.Kill();
  (void)child_->process.Wait(std::chrono::seconds(10));
}

void FakeGateway::Start() {
  child_ = std::make_unique<Child>();
  child_->process.options().std_in = platform::Stdio::Null();
  child_->process.options().std_out = platform::Stdio::Pipe();
  auto st = child_->process.Start();
  ASSERT_TRUE(st) << st.error().text();
  // The first line names the address.
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + kStartBound;
  while (line.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{child_->process.StdoutFd(), POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(p.fd, buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  auto at = line.find(kBanner);
  ASSERT_NE(at, std::string::npos) << "fake gateway did not start: " << line;
  url_ = line.substr(at + std::string(kBanner).size());
  url_ = url_.substr(0, url_.find('\n'));
}

nlohmann::json FakeGateway::Admin(const std::string& path, const nlohmann::json& body) {
  httplib::Client c(url_);
  auto res = c.Post("/__admin/" + path, body.dump(), "application/json");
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
