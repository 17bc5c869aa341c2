// Installs in processes of their own: two at once, and one killed at random moments.
#include "platform/process.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <random>
#include <thread>

#include "core/files.h"
#include "install_fixture.h"
#include "resources/json.h"

namespace velmdoc::resources {
namespace {

// One bound per call to Line, so a helper that hangs or stops writing fails the test after a
// minute instead of blocking it forever.
constexpr auto kLineBound = std::chrono::seconds(60);

// The helper program with its output on a pipe.
struct Helper {
  // The fake resource_ensure program starts at once, with stdin from nothing and stdout on a pipe.
  // A failed start is only a non-fatal expectation, so the test goes on and fails later at its
  // first wanted line.
  explicit Helper(std::vector<std::string> args)
      : process(platform::Command(std::string(VELMDOC_FAKES_DIR) + "/resource_ensure",
                                  std::move(args))) {
    process.options().std_in = platform::Stdio::Null();
    process.options().std_out = platform::Stdio::Pipe();
    auto st = process.Start();
    EXPECT_TRUE(st) << st.error().text();
  }

  // The next line, or nullopt at end of output or after the bound.
  std::optional<std::string> Line() {
    // The deadline is fixed once per call, so a helper that trickles bytes without a newline still
    // ends the call after kLineBound in total, not per read.
    const auto deadline = std::chrono::steady_clock::now() + kLineBound;
    for (;;) {
      // Lines already buffered are returned before anything new is read. One read may bring
      // several lines, and whatever follows the first newline waits in buffer for the next call.
      if (auto nl = buffer.find('\n'); nl != std::string::npos) {
        std::string line = buffer.substr(0, nl);
        buffer.erase(0, nl + 1);
        return line;
      }
      // Remaining time in milliseconds; at zero or below the call ends without polling. A poll
      // result of 0 (timed out) or -1 (error) also ends it.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{process.StdoutFd(), POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0)
        return std::nullopt;
      char buf[4096];
      // A read of 0 means the helper closed its stdout. Bytes after the last newline are then
      // never returned as a line.
      ssize_t n = ::read(p.fd, buf, sizeof buf);
      if (n <= 0) return std::nullopt;
      buffer.append(buf, static_cast<std::size_t>(n));
    }
  }
  // Lines until one that starts with `prefix` (returned), or nullopt.
  std::optional<std::string> Until(const std::string& prefix) {
    while (auto line = Line()) {
      // rfind at position 0 can only match at the start, so this is a prefix test. Lines that
      // don't match are consumed and dropped.
      if (line->rfind(prefix, 0) == 0) return line;
    }
    return std::nullopt;
  }

  platform::Process process;
  std::string buffer;
};

// Two helpers run the same profile against one root. The first is made to stall inside the engine
// download, so the second's run overlaps it and must end up skipping both resources rather than
// installing them again.
TEST_F(InstallTest, TwoProcessesInstallOneAfterTheOther) {
  Resource engine = Tool("r-6g", "engine", "1.0");
  Resource sidecar = Tool("r-4e", "translate", "1.0");
  nlohmann::json manifest = nlohmann::json::parse(
      R"({"schemaVersion":3,"profile":"runtime","resources":[)" + ResourceToJSON(sidecar).dump() +
      "," + ResourceToJSON(engine).dump() + "]}");
  // The gateway serves this manifest for the runtime profile and stops sending the engine archive
  // after 64 bytes, until the admin release call below.
  gateway_->Control({{"resourceManifests", {{"runtime", manifest}}},
                     {"fileFaults", {{"/files/engine-1.0.zip", {{"stallAfter", 64}}}}}});
  const std::vector<std::string> args = {"--root",        root_,       "--gateway",
                                         gateway_->url(), "--profile", "runtime"};
  Helper first(args);
  // Seeing the engine's downloading progress line first makes sure the first helper is inside the
  // stalled download before the second one starts.
  ASSERT_TRUE(
      first.Until("progress {\"slot\":\"r-6g\",\"id\":\"engine\",\"phase\":\"downloading\""));
  // The first holds the lock in the middle of a download; the second starts its run now.
  Helper second(args);
  ASSERT_EQ(second.Line(), "fetched");
  // The stall is released only after the second helper reported fetched, so its run has begun
  // while the first still holds the download.
  gateway_->Admin("release");
  auto first_result = first.Until("result ");
  auto second_result = second.Until("result ");
  ASSERT_TRUE(first_result && second_result);
  EXPECT_EQ(*first_result, R"(result {"installed":["r-4e","r-6g"],"skipped":[]})");
  EXPECT_EQ(*second_result, R"(result {"installed":[],"skipped":["r-4e","r-6g"]})");
  // Exactly one download of the engine archive shows that the second helper used the first one's
  // install instead of fetching again.
  EXPECT_EQ(Downloads("engine-1.0.zip"), 1);
  auto index = DecodeIndex(testing::ReadAll(root_ + "/manifest.index.json"));
  ASSERT_TRUE(index);
  ASSERT_EQ(index->Resources.size(), 2u);
  EXPECT_TRUE(Lookup(root_, "r-6g"));
  EXPECT_TRUE(Lookup(root_, "r-4e"));
  EXPECT_TRUE(first.process.Wait(std::chrono::seconds(30)));
  EXPECT_TRUE(second.process.Wait(std::chrono::seconds(30)));
}

// Every file of a generation named by the index, compared with what its archive holds.
void ExpectComplete(const std::string& root, const Resource& r, const std::string& content) {
  auto found = Lookup(root, r.Slot);
  ASSERT_TRUE(found) << found.error().text();
  const std::string gen = root + "/generations/" + r.ID + "/" + found->Record.Generation;
  std::map<std::string, std::string> want = {
      {"bin", "dir"},
      {"bin/tool", "file:" + content},
      {"share", "dir"},
      {"share/data.txt", "file:data of " + content},
      {".resource-version", "file:" + found->Record.Version + "\n"},
      {".resource-sha256", "file:" + r.SHA256 + "\n"}};
  EXPECT_EQ(InstallTest::Snapshot(gen), want);
}

// Up to kKills rounds: a looping helper installs both resources into one root and is killed after
// a random number of its output lines plus a random delay. Whenever an index exists afterwards, it
// must name two complete generations.
TEST_F(InstallTest, InstallsKilledAtRandomMomentsLeaveAValidRoot) {
  constexpr int kKills = 200;
  Resource engine = Tool("r-6g", "engine", "1.0");
  Resource sidecar = Tool("r-4e", "translate", "1.0");
  const std::string manifest_file = tmp_.Join("manifest.json");
  testing::WriteAll(manifest_file, R"({"resources":[)" + ResourceToJSON(sidecar).dump() + "," +
                                       ResourceToJSON(engine).dump() + "]}");
  std::mt19937 rng(std::random_device{}());
  int kills = 0, indexes_seen = 0;
  for (; kills < kKills; ++kills) {
    SCOPED_TRACE("kill " + std::to_string(kills));
    Helper helper({"--root", root_, "--manifest", manifest_file, "--loop"});
    // Between 1 and 12 lines are awaited, followed by a sleep of 0 to 4000 microseconds.
    const int lines = std::uniform_int_distribution<int>(1, 12)(rng);
    for (int i = 0; i < lines; ++i) ASSERT_TRUE(helper.Line()) << "the helper stopped";
    // A random moment after that line: inside an unpack, a rename or an index write.
    std::this_thread::sleep_for(
        std::chrono::microseconds(std::uniform_int_distribution<int>(0, 4000)(rng)));
    // Wait reaps the killed child, so the next round's helper never runs at the same time as it on
    // the same root.
    helper.process.Kill();
    ASSERT_TRUE(helper.process.Wait(std::chrono::seconds(30)));

    const std::string index_path = root_ + "/manifest.index.json";
    // A kill before the first index write leaves no index. That round checks nothing and is not
    // counted in indexes_seen.
    if (!core::Exists(index_path)) continue;
    ++indexes_seen;
    auto index = DecodeIndex(testing::ReadAll(index_path));
    ASSERT_TRUE(index) << index.error().text();
    ASSERT_EQ(index->Resources.size(), 2u);
    ExpectComplete(root_, sidecar, "translate 1.0");
    ExpectComplete(root_, engine, "engine 1.0");
  }
  Manifest m;
  m.Resources = {sidecar, engine};
  // One in-process Ensure over the root after all the kills must succeed, and the scan below then
  // finds no scratch folders left in the root.
  auto after = Ensure(core::Context::Background(), root_, nullptr, m);
  ASSERT_TRUE(after) << after.error().text();
  ExpectComplete(root_, engine, "engine 1.0");
  int scratch = 0;
  for (const auto& e : std::filesystem::directory_iterator(root_)) {
    if (e.path().filename().string().rfind(".resource-transaction-", 0) == 0) ++scratch;
  }
  std::printf("killed %d installs; %d left an index\n", kills, indexes_seen);
  EXPECT_EQ(kills, kKills);
  EXPECT_EQ(scratch, 0) << "the next run removes what killed runs left behind";
}

}  // namespace
}  // namespace velmdoc::resources
