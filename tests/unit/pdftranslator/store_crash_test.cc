// Kills a process that churns a job store at random moments and checks that the store on disk
// never shows a partial job.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <random>
#include <set>
#include <thread>

#include "core/crypto.h"
#include "pdftranslator/store.h"
#include "support/temp_dir.h"

extern char** environ;

namespace velmdoc::pdftranslator {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// The churn fake in its forking mode: workers are forked (not executed) per round, so many
// writers can be killed within the time the test allows.
class ChurnServer {
 public:
  ChurnServer(const std::string& root, const std::string& source) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    std::string program = std::string(VELMDOC_FAKES_DIR) + "/job_store_churn";
    std::string serve = "--serve";
    char* argv[] = {program.data(), const_cast<char*>(root.c_str()),
                    const_cast<char*>(source.c_str()), serve.data(), nullptr};
    int rc = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(in[0]);
    ::close(out[1]);
    EXPECT_EQ(rc, 0) << program;
    to_ = in[1];
    from_ = out[0];
  }

  ~ChurnServer() {
    ::close(to_);  // end of input ends the server
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(from_);
  }

  bool Send(const std::string& command) {
    std::string line = command + "\n";
    return ::write(to_, line.data(), line.size()) == static_cast<ssize_t>(line.size());
  }

  // The next line, or nullopt when the deadline passes or the server ended.
  std::optional<std::string> ReadLine(Clock::time_point deadline) {
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        log_ += line + "\n";
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{from_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      ssize_t n = ::read(from_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  const std::string& log() const { return log_; }

 private:
  pid_t pid_ = -1;
  int to_ = -1;
  int from_ = -1;
  std::string buf_;
  std::string log_;
};

// Starts a worker, waits for `steps` finished steps, kills it and has the server reap it.
// False (with the log in `why`) when the worker failed or stalled.
bool KillWorkerAfter(ChurnServer& server, int steps, std::string& why) {
  const auto deadline = Clock::now() + std::chrono::seconds(20);
  if (!server.Send("go")) return why = "server gone", false;
  auto pid_line = server.ReadLine(deadline);
  if (!pid_line || !pid_line->starts_with("pid ")) return why = server.log(), false;
  pid_t worker = std::stoi(pid_line->substr(4));
  bool ok = true;
  for (int seen = 0; seen < steps && ok;) {
    auto line = server.ReadLine(deadline);
    ok = line && line->starts_with("ok ");
    seen += ok;
  }
  ::kill(worker, SIGKILL);
  if (!server.Send("reap")) return why = "server gone", false;
  for (;;) {
    auto line = server.ReadLine(deadline);
    if (!line) return why = server.log(), false;
    if (line->starts_with("error ")) ok = false;
    if (*line == "reaped") break;
  }
  if (!ok) why = server.log();
  return ok;
}

// Every visible job must be whole; only dot-named leftovers may be incomplete.
void CheckStore(const std::string& root, const std::string& source_bytes, int round) {
  SCOPED_TRACE("after kill " + std::to_string(round));
  auto ctx = core::Context::Background();
  auto store = NewJSONStore(root);
  auto listed = store->List(ctx);
  ASSERT_TRUE(listed) << listed.error().text();
  std::set<std::string> ids;
  for (const Job& job : *listed) {
    ids.insert(job.ID());
    std::string dir = store->Root() + "/" + job.ID();
    ASSERT_EQ(testing::ReadAll(dir + "/source.pdf"), source_bytes) << job.ID();
    auto decoded = DecodeJob(testing::ReadAll(dir + "/job.json"));
    ASSERT_TRUE(decoded) << job.ID();
    ASSERT_TRUE(fs::is_regular_file(dir + "/engine.json")) << job.ID();
  }
  for (const auto& entry : fs::directory_iterator(store->Root())) {
    std::string name = entry.path().filename();
    if (name.front() == '.') continue;
    EXPECT_TRUE(ids.contains(name)) << "partial job directory visible: " << name;
  }
}

// One writer at a time on `root`: start, wait for a random number of finished steps, kill,
// check. Runs until the shared kill count reaches `want`; the deadline only stops a hung loop.
void KillLoop(const std::string& root, const std::string& source, const std::string& source_bytes,
              Clock::time_point deadline, int want, std::atomic<int>& kills, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> steps_before_kill(0, 2);
  ChurnServer server(root, source);
  while (kills.load() < want && Clock::now() < deadline) {
    std::string why;
    bool progressed = KillWorkerAfter(server, steps_before_kill(rng), why);
    int round = ++kills;
    ASSERT_TRUE(progressed) << "churn worker failed; output:\n" << why;
    CheckStore(root, source_bytes, round);
    if (::testing::Test::HasFailure()) return;
  }
}

TEST(StoreCrashTest, KilledWritersNeverLeavePartialJobs) {
  // A killed process loses nothing the kernel already holds, so flushing to disk plays no part
  // here; a memory file system (when there is one) keeps the many synced writes fast.
  std::optional<testing::ScopedEnv> memory_tmp;
  if (fs::is_directory("/dev/shm")) memory_tmp.emplace("TMPDIR", "/dev/shm");
  testing::TempDir tmp;
  std::string source_bytes = "%PDF-1.7\n" + *core::RandomBytes(64 * 1024);
  testing::WriteAll(tmp.Join("source.pdf"), source_bytes);

  // Writers mostly wait on the disk, so a few independent roots are churned side by side.
  constexpr int kRoots = 4;
  constexpr int kWantKills = 240;
  // A guard against a hang, not a speed requirement: slow (sanitizer, loaded) runs still reach
  // the kill count.
  const auto deadline = Clock::now() + std::chrono::seconds(240);
  std::atomic<int> kills{0};
  std::random_device seeds;
  std::vector<std::thread> loops;
  for (int i = 0; i < kRoots; ++i) {
    loops.emplace_back(KillLoop, tmp.Join("jobs" + std::to_string(i)), tmp.Join("source.pdf"),
                       source_bytes, deadline, kWantKills, std::ref(kills), seeds());
  }
  for (auto& loop : loops) loop.join();
  ASSERT_FALSE(HasFailure());

  // A store opened after all the crashes still works end to end.
  auto ctx = core::Context::Background();
  for (int i = 0; i < kRoots; ++i) {
    auto store = NewJSONStore(tmp.Join("jobs" + std::to_string(i)));
    SubmitRequest req;
    req.SourcePath = tmp.Join("source.pdf");
    auto created = store->Create(ctx, req);
    ASSERT_TRUE(created) << created.error().text();
    created->Status = Status::kAnalyzing;
    ASSERT_TRUE(store->Save(ctx, *created));
    auto listed = store->List(ctx);
    ASSERT_TRUE(listed);
    bool found = false;
    for (const Job& job : *listed)
      found |= job.ID() == created->ID() && job.Status == Status::kAnalyzing;
    EXPECT_TRUE(found);
    ASSERT_TRUE(store->Reconcile(ctx));
  }
  RecordProperty("kills", kills.load());
  std::printf("store crash test: %d kills\n", kills.load());
  EXPECT_GE(kills.load(), 200);
}

}  // namespace
}  // namespace velmdoc::pdftranslator
