// The updater end to end: a copy of the real executable, installed side by side, runs in browser
// mode against the fake gateway's update manifest; the page's bound methods install the update
// and restart into it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <csignal>
#include <filesystem>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "config/config.h"
#include "core/crypto.h"
#include "core/files.h"
#include "net/http.h"
#include "platform/process.h"
#include "support/ed25519_keys.h"
#include "support/fake_gateway.h"
#include "support/fixtures.h"
#include "support/serve_line.h"
#include "support/temp_dir.h"
#include "support/zip_writer.h"

namespace velmdoc {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// The new version: answers --version, and otherwise reports how it was started into the FIFO
// the test names.
std::string NewVersionScript() {
  return "#!/bin/sh\n"
         "if [ \"$1\" = --version ]; then echo 'Velmdoc 1.3.0'; exit 0; fi\n"
         "echo \"started $*\" > \"$UPDATE_TEST_FIFO\"\n";
}

std::string RunVersion(const std::string& exe) {
  platform::Process p = platform::Command(exe, {"--version"});
  p.options().std_out = platform::Stdio::Pipe();
  if (!p.Start()) return "cannot start";
  std::string out = p.ReadAllStdout().value_or("");
  (void)p.Wait(60s);
  return out;
}

// One line from a FIFO, waiting at most `bound` for a writer.
std::string ReadFifoLine(const std::string& path, std::chrono::milliseconds bound) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return "cannot open";
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + bound;
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd pfd{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) break;
    char buf[256];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n > 0) line.append(buf, static_cast<std::size_t>(n));
    // No writer yet (or it went): poll again rather than spin on end of file.
    if (n == 0 && !(pfd.revents & POLLIN)) break;
  }
  ::close(fd);
  return line;
}

// The updater states the app sends its page, read from the event stream as a browser would.
class PageStates {
 public:
  PageStates(const std::string& origin, const std::string& token)
      : ctx_(core::Context::WithCancel(core::Context::Background())) {
    reader_ = std::thread([this, origin, token] {
      net::Request req;
      req.url = origin + "/bridge/events";
      req.headers.Set("Authorization", "Bearer " + token);
      req.proxy = net::Proxy::Direct();
      req.on_body = [this](std::string_view chunk) -> core::Status {
        Take(chunk);
        return core::Ok();
      };
      (void)net::Client().Do(ctx_, req);
    });
  }
  ~PageStates() {
    ctx_.Cancel();
    reader_.join();
  }
  // Waits until `state` arrives; the states seen so far, in order.
  std::vector<std::string> WaitFor(const std::string& state, std::chrono::seconds bound) {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, bound, [&] { return std::ranges::count(states_, state) > 0; });
    return states_;
  }
  json Last(const std::string& state) {
    std::lock_guard lock(mu_);
    return details_.value(state, json());
  }
  bool Connected() {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 20s, [&] { return connected_; });
  }

 private:
  void Take(std::string_view chunk) {
    std::lock_guard lock(mu_);
    connected_ = true;
    buffer_.append(chunk);
    for (auto end = buffer_.find("\n\n"); end != std::string::npos; end = buffer_.find("\n\n")) {
      std::string event = buffer_.substr(0, end);
      buffer_.erase(0, end + 2);
      const std::string head = "event: velmdoc:update-progress\ndata: ";
      if (!event.starts_with(head)) continue;
      json detail = json::parse(event.substr(head.size()), nullptr, false);
      const std::string state = detail.is_object() ? detail.value("state", "") : "";
      if (state.empty()) continue;
      if (states_.empty() || states_.back() != state) states_.push_back(state);
      details_[state] = detail;
    }
    cv_.notify_all();
  }

  core::Context ctx_;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  bool connected_ = false;           // guarded by mu_
  std::string buffer_;               // guarded by mu_
  std::vector<std::string> states_;  // guarded by mu_
  json details_ = json::object();    // guarded by mu_
};

class UpdateRestartTest : public ::testing::Test {
 protected:
  void SetUp() override {
    gateway_.Start();
    ASSERT_TRUE(core::MakeDirs(files_));
    gateway_.Control({{"filesDir", files_}});
    config::Config cfg = config::DefaultConfig();
    cfg.APIBaseURL = gateway_.url();
    ASSERT_TRUE(config::Save(cfg));
    // The running version: this build's executable in a versions folder.
    const std::string old_dir = root_ + "/versions/1.2.20";
    ASSERT_TRUE(core::MakeDirs(old_dir));
    std::error_code ec;
    std::filesystem::create_hard_link(VELMDOC_BINARY, old_dir + "/velmdoc", ec);
    if (ec) std::filesystem::copy_file(VELMDOC_BINARY, old_dir + "/velmdoc");
    ASSERT_EQ(::symlink("versions/1.2.20", (root_ + "/current").c_str()), 0);
    ASSERT_EQ(::mkfifo(fifo_.c_str(), 0600), 0);
  }

  void TearDown() override {
    if (proc_ && !proc_->Status()) proc_->Kill();
  }

  // Serves the new version signed by `signer` and names it in the update manifest.
  void OfferUpdate(const testing::Ed25519Keys& signer) {
    testing::WriteZip(files_ + "/velmdoc-1.3.0.zip",
                      {testing::ZipFile("velmdoc", NewVersionScript(), 0755)});
    const std::string bytes = testing::ReadAll(files_ + "/velmdoc-1.3.0.zip");
    const std::string digest = core::Sha256(bytes);
    json artifact = {{"url", gateway_.url() + "/files/velmdoc-1.3.0.zip"},
                     {"size", bytes.size()},
                     {"digestAlgo", "sha256"},
                     {"digest", core::Base64Encode(digest)},
                     {"signatureAlgo", "ed25519"},
                     {"signature", core::Base64Encode(signer.Sign(digest))}};
    gateway_.Control(
        {{"updateManifest",
          {{"version", "1.3.0"}, {"notes", "n"}, {"artifacts", json::array({artifact})}}}});
  }

  void StartOldVersion() {
    auto env = testing::ServeEnvironment(home_.path());
    env.push_back("VELMDOC_TEST_UPDATE_PUBLIC_KEY=" + keys_.PublicKey());
    env.push_back("UPDATE_TEST_FIFO=" + fifo_);
    proc_.emplace(platform::Command(root_ + "/current/velmdoc", {"--serve"}));
    proc_->options().env = env;
    proc_->options().std_out = platform::Stdio::Pipe();
    proc_->options().std_err = platform::Stdio::File(home_.Join("stderr.txt"));
    ASSERT_TRUE(proc_->Start());
    const std::string line = testing::ReadLine(proc_->StdoutFd());
    auto address = testing::ParseServeLine(line);
    ASSERT_TRUE(address) << line;
    token_ = address->token;
    origin_ = address->origin;
  }

  // A page event, as the updater page sends it.
  void Emit(const std::string& name, const json& data) {
    net::Request req;
    req.method = "POST";
    req.url = origin_ + "/bridge/emit";
    req.body = json{{"name", name}, {"data", data}}.dump();
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + token_);
    req.proxy = net::Proxy::Direct();
    auto resp = net::Client().Do(core::Context::Background(), req);
    ASSERT_TRUE(resp) << resp.error().text();
    EXPECT_EQ(resp->status, 200) << resp->body;
  }

  // The bridge's answer to `method`: {result} or {error}.
  json Call(const std::string& method) {
    net::Request req;
    req.method = "POST";
    req.url = origin_ + "/bridge/call";
    req.body = json{{"method", method}, {"args", json::array()}}.dump();
    req.headers.Set("Content-Type", "application/json");
    req.headers.Set("Authorization", "Bearer " + token_);
    req.timeout = 120s;
    req.proxy = net::Proxy::Direct();
    auto resp = net::Client().Do(core::Context::Background(), req);
    if (!resp) return {{"transport", resp.error().text()}};
    return json::parse(resp->body, nullptr, false);
  }

  testing::TempHome home_;
  testing::FakeGateway gateway_;
  testing::Ed25519Keys keys_;
  std::string files_ = home_.Join("files");
  std::string root_ = home_.Join("install");
  std::string fifo_ = home_.Join("restart.fifo");
  std::optional<platform::Process> proc_;
  std::string token_, origin_;
};

TEST_F(UpdateRestartTest, InstallThenRestartStartsTheNewVersionAndTheOldOneQuits) {
  OfferUpdate(keys_);
  StartOldVersion();
  json installed = Call("InstallUpdate");
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  EXPECT_EQ(RunVersion(root_ + "/current/velmdoc"), "Velmdoc 1.3.0\n");
  EXPECT_FALSE(proc_->Status().has_value()) << "installing must not end the running version";

  json restarted = Call("RestartAfterUpdate");
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
  // The new executable is started with the old one's mode, and the old one shuts down cleanly.
  EXPECT_EQ(ReadFifoLine(fifo_, 60s), "started --serve\n");
  auto exit = proc_->Wait(60s);
  ASSERT_TRUE(exit) << exit.error().text();
  EXPECT_EQ(proc_->ExitCode(), 0);
  EXPECT_FALSE(core::Exists(home_.Join(".velmdoc/ui-connection.json")));
}

// The updater page in a browser: served by the app, it asks for the state when ready, then its
// buttons install and restart.
TEST_F(UpdateRestartTest, TheUpdaterPageOffersInstallsAndRestartsThroughTheBridge) {
  OfferUpdate(keys_);
  StartOldVersion();
  net::Request page_req;
  page_req.url = origin_ + "/updater.html";
  page_req.headers.Set("Authorization", "Bearer " + token_);
  page_req.proxy = net::Proxy::Direct();
  auto page = net::Client().Do(core::Context::Background(), page_req);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("window.velmdocUpdater = {"), std::string::npos);

  PageStates states(origin_, token_);
  ASSERT_TRUE(states.Connected());
  Emit("updater:ready", nullptr);
  EXPECT_EQ(states.WaitFor("available", 60s), (std::vector<std::string>{"checking", "available"}));
  EXPECT_EQ(states.Last("available")["version"], "1.3.0");

  Emit("updater:action", {{"action", "install"}});
  EXPECT_EQ(states.WaitFor("ready", 120s),
            (std::vector<std::string>{"checking", "available", "downloading", "verifying",
                                      "installing", "ready"}));
  EXPECT_EQ(RunVersion(root_ + "/current/velmdoc"), "Velmdoc 1.3.0\n");

  Emit("updater:action", {{"action", "restart"}});
  EXPECT_EQ(ReadFifoLine(fifo_, 60s), "started --serve\n");
  ASSERT_TRUE(proc_->Wait(60s));
  EXPECT_EQ(proc_->ExitCode(), 0);
}

TEST_F(UpdateRestartTest, AWronglySignedUpdateIsRefusedAndTheRunningVersionStays) {
  testing::Ed25519Keys other;
  OfferUpdate(other);
  StartOldVersion();
  json installed = Call("InstallUpdate");
  ASSERT_TRUE(installed.contains("error")) << installed.dump();
  EXPECT_EQ(installed["error"].value("message", ""), "updater: artifact signature does not verify")
      << installed.dump();
  // Nothing to restart into: the app keeps running, and the old version still starts.
  json restarted = Call("RestartAfterUpdate");
  ASSERT_TRUE(restarted.contains("result")) << restarted.dump();
  EXPECT_TRUE(Call("GetAppInfo").contains("result"));
  EXPECT_EQ(RunVersion(root_ + "/current/velmdoc"), "Velmdoc 1.2.20\n");
  EXPECT_FALSE(core::Exists(root_ + "/versions/1.3.0"));
}

// The offered artifact stops after its first bytes until the gateway is released.
void StallArtifact(testing::FakeGateway& gateway) {
  gateway.Control({{"fileFaults", {{"/files/velmdoc-1.3.0.zip", {{"stallAfter", 100}}}}}});
}

// No dot-named leftovers (downloads, staging folders, half-made links), no new version, and the
// old version current and startable.
void ExpectUntouched(const std::string& root) {
  for (const std::string& dir : {root, root + "/versions"}) {
    for (const auto& e : std::filesystem::directory_iterator(dir)) {
      EXPECT_FALSE(e.path().filename().string().starts_with(".")) << e.path();
    }
  }
  EXPECT_FALSE(core::Exists(root + "/versions/1.3.0"));
  EXPECT_EQ(std::filesystem::read_symlink(root + "/current"), "versions/1.2.20");
  EXPECT_EQ(RunVersion(root + "/current/velmdoc"), "Velmdoc 1.2.20\n");
}

// The page's "cancel" while the artifact stalls: the install stops and says so, and a later
// install of the same version still works.
TEST_F(UpdateRestartTest, CancellingADownloadFromThePageKeepsTheRunningVersion) {
  OfferUpdate(keys_);
  StallArtifact(gateway_);
  StartOldVersion();
  PageStates states(origin_, token_);
  ASSERT_TRUE(states.Connected());
  Emit("updater:ready", nullptr);
  ASSERT_EQ(states.WaitFor("available", 60s), (std::vector<std::string>{"checking", "available"}));
  Emit("updater:action", {{"action", "install"}});
  ASSERT_EQ(states.WaitFor("downloading", 60s).back(), "downloading");
  Emit("updater:action", {{"action", "cancel"}});
  EXPECT_EQ(states.WaitFor("cancelled", 60s),
            (std::vector<std::string>{"checking", "available", "downloading", "cancelled"}));
  ExpectUntouched(root_);

  gateway_.Admin("release");
  gateway_.Control({{"fileFaults", json::object()}});
  json installed = Call("InstallUpdate");
  ASSERT_TRUE(installed.contains("result")) << installed.dump();
  EXPECT_EQ(RunVersion(root_ + "/current/velmdoc"), "Velmdoc 1.3.0\n");
}

// Shutdown does not wait for a stalled download: the install is stopped with the app.
TEST_F(UpdateRestartTest, ShuttingDownDuringADownloadStopsItAndLeavesTheRunningVersion) {
  OfferUpdate(keys_);
  StallArtifact(gateway_);
  StartOldVersion();
  PageStates states(origin_, token_);
  ASSERT_TRUE(states.Connected());
  Emit("updater:action", {{"action", "install"}});
  ASSERT_EQ(states.WaitFor("downloading", 60s).back(), "downloading");
  ASSERT_EQ(::kill(proc_->Pid(), SIGTERM), 0);
  // Well inside the stall guard's 60 seconds, which would otherwise end the download.
  auto exit = proc_->Wait(40s);
  ASSERT_TRUE(exit) << "shutdown waited for the stalled download";
  EXPECT_EQ(proc_->ExitCode(), 0);
  ExpectUntouched(root_);
}

// The page's "skip this version" is remembered: the app no longer offers that version.
TEST_F(UpdateRestartTest, SkippingFromThePageStopsOfferingThatVersion) {
  OfferUpdate(keys_);
  StartOldVersion();
  PageStates states(origin_, token_);
  ASSERT_TRUE(states.Connected());
  Emit("updater:ready", nullptr);
  ASSERT_EQ(states.WaitFor("available", 60s), (std::vector<std::string>{"checking", "available"}));
  ASSERT_EQ(Call("CheckForUpdate")["result"].value("updateAvailable", false), true);
  Emit("updater:action", {{"action", "skip"}});
  json check = Call("CheckForUpdate");
  EXPECT_EQ(check["result"].value("updateAvailable", true), false) << check.dump();
  EXPECT_EQ(
      json::parse(testing::ReadAll(home_.Join(".velmdoc/updater-state.json")), nullptr, false),
      (json{{"skippedVersion", "1.3.0"}}));
}

}  // namespace
}  // namespace velmdoc
