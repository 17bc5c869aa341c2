// The translate sidecar: where it is found, and a fake sidecar started, healthy and stopped.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "core/files.h"
#include "core/signal.h"
#include "core/unique_fd.h"
#include "platform/host.h"
#include "support/temp_dir.h"
#include "translate/locate.h"
#include "translate/service.h"

namespace velmdoc::translate {
namespace {

using testing::ScopedEnv;
using testing::TempDir;
using testing::WriteAll;

// Path fixed at build time through VELMDOC_FAKES_DIR; the tests steer this fake through
// FAKE_TRANSLATE_MODE ("exit", "unhealthy").
const std::string kFake = std::string(VELMDOC_FAKES_DIR) + "/fake_translate_server";

// Creates parent folders, writes a minimal shell script and marks it 0755, so a lookup that wants
// an executable file accepts it. A failed ASSERT here returns only from this helper, not from the
// test.
void MakeProgram(const std::string& path) {
  ASSERT_TRUE(core::MakeDirs(core::DirName(path)));
  WriteAll(path, "#!/bin/sh\n");
  ASSERT_EQ(::chmod(path.c_str(), 0755), 0);
}

using namespace std::chrono_literals;

// Signal 0 probes the pid without signalling it. Only ESRCH counts as gone; EPERM means the
// process exists, and an unreaped child still answers, so a true result also shows it was reaped.
bool ProcessGone(int pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

class SidecarTest : public ::testing::Test {
 protected:
  // Host OS and arch joined by a hyphen, e.g. OS "linux" and arch "x86_64" give "linux-x86_64"; it
  // names the per-host folder under engines/translate.
  std::string Tag() const {
    return std::string(platform::HostOS()) + "-" + std::string(platform::HostArch());
  }

  testing::TempHome home_;
  TempDir work_;
  TempDir bin_;
  // PATH holds only bin_, so no translate-server installed on the host can be found.
  ScopedEnv path_{"PATH", bin_.path()};
  // Unsetting these for every test keeps values from the outer environment out of the lookups and
  // the fake's behaviour.
  ScopedEnv explicit_{"VELMDOC_TRANSLATE_SERVER_PATH", std::nullopt};
  ScopedEnv mode_{"FAKE_TRANSLATE_MODE", std::nullopt};
};

TEST_F(SidecarTest, LocatesCandidatesInOrderAndSkipsFolders) {
  // With nothing on PATH or under the work folder, the lookup fails with kErrNotFound.
  EXPECT_TRUE(core::Is(Locate(work_.path()).error(), kErrNotFound));

  MakeProgram(bin_.Join("translate-server"));
  EXPECT_EQ(Locate(work_.path())->program, bin_.Join("translate-server"));

  // The program inside a folder that is itself named translate-server must win over the one on
  // PATH.
  const std::string nested =
      work_.Join("engines/translate/" + Tag() + "/translate-server/translate-server");
  MakeProgram(nested);
  EXPECT_EQ(Locate(work_.path())->program, nested) << "a folder of that name is looked into";

  const std::string beside = work_.Join("engines/translate/" + Tag() + "/other/translate-server");
  MakeProgram(beside);
  {
    // The variable names a folder, not a program, so the lookup falls back to the nested program.
    ScopedEnv folder("VELMDOC_TRANSLATE_SERVER_PATH", work_.Join("engines"));
    EXPECT_EQ(Locate(work_.path())->program, nested) << "a folder in the variable is skipped";
  }
  {
    // A file named in the variable wins over both the others and runs with no script.
    ScopedEnv file("VELMDOC_TRANSLATE_SERVER_PATH", beside);
    auto found = Locate(work_.path());
    EXPECT_EQ(found->program, beside);
    EXPECT_EQ(found->script, "");
  }

  // Here the variable is unset again. A server.py with its .venv interpreter wins over everything
  // made so far: the interpreter is the program and server.py is the script.
  WriteAll(work_.Join("engines/translate/server.py"), "print('dev')\n");
  MakeProgram(work_.Join("engines/translate/.venv/bin/python"));
  auto dev = Locate(work_.path());
  EXPECT_EQ(dev->program, work_.Join("engines/translate/.venv/bin/python"));
  EXPECT_EQ(dev->script, work_.Join("engines/translate/server.py"));
}

TEST_F(SidecarTest, FakeSidecarOnPathStartsHealthyAndIsGoneAfterStop) {
  // The fake is placed on PATH under the name the lookup searches for.
  ASSERT_EQ(::symlink(kFake.c_str(), bin_.Join("translate-server").c_str()), 0);
  Service service(work_.path());
  auto started = service.Start(core::Context::Background());
  ASSERT_TRUE(started) << started.error().text();
  const int port = service.Port();
  ASSERT_GT(port, 0);
  httplib::Client client("127.0.0.1", port);
  auto health = client.Get("/health");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // The sidecar's log must record the port that Start reports.
  std::string log = testing::ReadAll(LogFilePath());
  EXPECT_NE(log.find("port " + std::to_string(port)), std::string::npos) << log;
  // Start on a running service succeeds without relaunching, so the port stays the same.
  EXPECT_TRUE(service.Start(core::Context::Background())) << "a second start is a no-op";
  EXPECT_EQ(service.Port(), port);

  service.Stop();
  EXPECT_EQ(service.Port(), 0);
  // An empty result means the connection failed; the second Stop must be harmless.
  EXPECT_FALSE(client.Get("/health")) << "nothing listens any more";
  service.Stop();
}

TEST_F(SidecarTest, StopKillsTheProcess) {
  // Server runs the given program directly, with no lookup; the empty string means no script.
  Server server(ServerOptions{{kFake, ""}, home_.Join("logs/t.log")});
  ASSERT_TRUE(server.Start(core::Context::Background()));
  const int pid = server.Pid();
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(server.Stop());
  EXPECT_TRUE(ProcessGone(pid));
  EXPECT_EQ(server.Pid(), 0);
}

TEST_F(SidecarTest, ASidecarThatExitsOrNeverAnswersFailsTheStart) {
  struct Case {
    const char* mode;
  } cases[] = {{"exit"}, {"unhealthy"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mode);
    ScopedEnv mode("FAKE_TRANSLATE_MODE", c.mode);
    ServerOptions options{{kFake, ""}, home_.Join("logs/t.log")};
    // Shortened so the "unhealthy" case times out in 1.5 s. A sidecar that exits early is reported
    // with the same not-ready message.
    options.ready_timeout = std::chrono::milliseconds(1500);
    Server server(options);
    auto started = server.Start(core::Context::Background());
    ASSERT_FALSE(started);
    EXPECT_EQ(started.error().text(), "translate server did not become ready within timeout");
    EXPECT_EQ(server.Port(), 0);
  }
}

// A start that is waiting for its sidecar, on a thread of its own. Ended however the test ends,
// so that the thread can be joined.
struct PendingStart {
  // The thread is created in the body, after ctx, status and returned are initialised, so the
  // lambda never sees them half-built.
  explicit PendingStart(Service& service) {
    thread = std::thread([this, &service] {
      status = service.Start(ctx);
      returned.Set();
    });
  }
  ~PendingStart() {
    // Cancelling first lets a Start that is still waiting return; otherwise join would block for
    // as long as the sidecar takes to become ready.
    ctx.Cancel();
    thread.join();
  }
  core::Context ctx = core::Context::WithCancel(core::Context::Background());
  core::Status status = core::Ok();
  core::OneShot returned;
  std::thread thread;
};

// The sidecar may take up to a minute to get healthy; asking for its port or stopping it (as
// shutdown does) must not wait for that.
TEST_F(SidecarTest, PortAndStopAnswerWhileAStartWaits) {
  const std::string started = work_.Join("started");
  // The wrapper script writes into this FIFO just before it execs the fake. This proves the child
  // was launched without waiting for it to be healthy.
  ASSERT_EQ(::mkfifo(started.c_str(), 0600), 0);
  // Opening the read end non-blocking returns at once with no writer. Once it is open, the
  // script's blocking open for writing can complete.
  core::UniqueFd started_reader(::open(started.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(started_reader.valid());
  const std::string program = bin_.Join("translate-server");
  WriteAll(program, "#!/bin/sh\necho up > '" + started + "'\nexec '" + kFake + "' \"$@\"\n");
  ASSERT_EQ(::chmod(program.c_str(), 0755), 0);
  // Unhealthy keeps Start waiting for readiness for the rest of the test.
  ScopedEnv mode("FAKE_TRANSLATE_MODE", "unhealthy");

  Service service(work_.path());
  PendingStart start(service);
  pollfd launched{started_reader.get(), POLLIN, 0};
  // POLLIN appears once the script has written "up"; 30 s bounds a launch that never happens.
  ASSERT_EQ(::poll(&launched, 1, 30'000), 1) << "the sidecar was never launched";

  core::OneShot answered;
  int port = -1;
  std::thread asker([&] {
    port = service.Port();
    answered.Set();
  });
  const bool answered_in_time = answered.WaitFor(10s);
  // If Port hangs behind the start, cancelling the start lets Port return, so the join below
  // cannot hang.
  if (!answered_in_time) start.ctx.Cancel();
  asker.join();
  ASSERT_TRUE(answered_in_time) << "Port() waited for the start";
  EXPECT_EQ(port, 0) << "no port before the sidecar is healthy";
  // Start must still be pending, so the Stop below is tested against a waiting start.
  ASSERT_FALSE(start.returned.IsSet());

  service.Stop();
  ASSERT_TRUE(start.returned.WaitFor(10s)) << "Stop() did not end the start";
  // A start ended by Stop reports a failure, not success.
  EXPECT_FALSE(start.status);
  EXPECT_EQ(service.Port(), 0);
}

TEST_F(SidecarTest, NoSidecarAnywhereIsAnOrdinaryError) {
  Service service(work_.path());
  auto started = service.Start(core::Context::Background());
  ASSERT_FALSE(started);
  // The service prefixes the lookup's message but keeps its kind, so callers can still match
  // kErrNotFound.
  EXPECT_EQ(started.error().text(),
            "translate service: translate server not found (binary or dev mode)");
  EXPECT_TRUE(core::Is(started.error(), kErrNotFound));
}

}  // namespace
}  // namespace velmdoc::translate
