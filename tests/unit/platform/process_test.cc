/*
 * Tests Process, the child-process wrapper: exit status and bounded waits, environment, working
 * directory and standard streams, and killing a whole tree through Kill, KillAll or a cancelled
 * context. The spawn_grandchild helper prints its grandchild's pid on its first stdout line; Watch
 * then follows that grandchild through a pidfd, since only a parent can wait on a pid. Other tests
 * check the registry that KillAll walks, which lists children not yet reaped.
 */
#include "platform/process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <cstdlib>
#include <string>

#include "core/context.h"
#include "platform/process_registry.h"
#include "support/temp_dir.h"

namespace velmdoc::platform {
namespace {

using namespace std::chrono_literals;

// Upper bound on every wait, so a broken kill fails the test instead of hanging it.
constexpr auto kBound = 10s;
// The helper's directory is fixed at build time through VELMDOC_FAKES_DIR.
const std::string kSpawner = std::string(VELMDOC_FAKES_DIR) + "/spawn_grandchild";

// Reads one line from a pipe (the grandchild keeps the pipe open, so no end of file comes).
std::string ReadLine(int fd) {
  // Reads one byte at a time and stops at the newline, because end of file never comes while the
  // grandchild holds the pipe.
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

// Watches a process that is not our child: readable once it has exited.
class Watch {
 public:
  // pidfd_open gives a descriptor that becomes readable when the process exits; it fails with -1
  // if the pid is already gone.
  explicit Watch(pid_t pid) : fd_(static_cast<int>(syscall(SYS_pidfd_open, pid, 0))) {}
  ~Watch() {
    if (fd_ >= 0) close(fd_);
  }
  bool valid() const { return fd_ >= 0; }
  // poll returns 1 once the pidfd is readable and 0 when the bound runs out.
  bool ExitsWithin(std::chrono::milliseconds bound) const {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, static_cast<int>(bound.count())) == 1;
  }

 private:
  int fd_;
};

// Starts the spawner with the given mode and returns the grandchild's pid.
pid_t StartSpawner(Process& p) {
  // Stdout must be a pipe before Start, because the grandchild's pid arrives on it.
  p.options().std_out = Stdio::Pipe();
  auto st = p.Start();
  EXPECT_TRUE(st.has_value()) << st.error().text();
  // On failure this returns 0, which the callers' ASSERT_GT(grandchild, 1) catches.
  if (!st) return 0;
  return static_cast<pid_t>(std::atoi(ReadLine(p.StdoutFd()).c_str()));
}

// Both Kill and KillAll must reach the grandchild even after it leaves the child's process group
// with --detach.
TEST(ProcessTreeKillTest, KillsChildAndEveryGrandchild) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    bool kill_all;
  };
  const Case cases[] = {
      {"same group, KillAll", {}, true},
      {"left the group, KillAll", {"--detach"}, true},
      {"same group, Kill", {}, false},
      {"left the group, Kill", {"--detach"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Process p = Command(kSpawner, c.args);
    pid_t grandchild = StartSpawner(p);
    ASSERT_GT(grandchild, 1);
    Watch watch(grandchild);
    ASSERT_TRUE(watch.valid());

    if (c.kill_all) {
      KillAll();
    } else {
      p.Kill();
    }
    auto status = p.Wait(kBound);
    ASSERT_TRUE(status.has_value()) << status.error().text();
    EXPECT_EQ(status->signal, SIGKILL);
    // A child ended by a signal has no exit code, so ExitCode reports -1.
    EXPECT_EQ(p.ExitCode(), -1);
    EXPECT_TRUE(watch.ExitsWithin(kBound));
  }
}

// Cancelling the context given to CommandContext kills the whole tree, including a detached
// grandchild.
TEST(ProcessTreeKillTest, ContextEndKillsTheTree) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  Process p = CommandContext(ctx, kSpawner, {"--detach"});
  pid_t grandchild = StartSpawner(p);
  ASSERT_GT(grandchild, 1);
  Watch watch(grandchild);

  ctx.Cancel();
  auto status = p.Wait(kBound);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_TRUE(watch.ExitsWithin(kBound));
}

// A context already cancelled stops Start with kErrCanceled before any fork, so Pid stays 0.
TEST(ProcessTreeKillTest, EndedContextRefusesToStart) {
  auto ctx = core::Context::WithCancel(core::Context::Background());
  ctx.Cancel();
  Process p = CommandContext(ctx, "/bin/true", {});
  auto st = p.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), core::kErrCanceled));
  EXPECT_EQ(p.Pid(), 0);
}

// The reaped child's pid (also its group id) may belong to someone else by now, so a reaped
// child's group must not be signalled even though a member of it is still alive.
TEST(ProcessTreeKillTest, ReapedChildIsNotSignalled) {
  // Orphans come to us, so we can learn which signal ended the grandchild.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  // With --orphan the child exits at once and its grandchild passes to us as the subreaper.
  Process p = Command(kSpawner, {"--orphan"});
  pid_t grandchild = StartSpawner(p);
  ASSERT_GT(grandchild, 1);
  auto status = p.Wait(kBound);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  // Wait has reaped the child, so from here its pid must not be used for signals.
  EXPECT_EQ(status->code, 0);

  // Neither call may signal anything now that the child is reaped.
  KillAll();
  p.Kill();
  // Had either sent SIGKILL, it would be what ended the grandchild.
  ASSERT_EQ(kill(grandchild, SIGTERM), 0);
  // We reap the grandchild ourselves; if the signal that ended it is SIGTERM, no earlier SIGKILL
  // reached it.
  int wstatus = 0;
  ASSERT_EQ(waitpid(grandchild, &wstatus, 0), grandchild);
  EXPECT_TRUE(WIFSIGNALED(wstatus));
  EXPECT_EQ(WTERMSIG(wstatus), SIGTERM);
  // Undoes the subreaper setting so later tests see the usual parentage.
  prctl(PR_SET_CHILD_SUBREAPER, 0);
}

// A handle never started is skipped by KillAll, and Wait on it reports kErrProcessNotStarted.
TEST(ProcessTest, NeverStartedHandleIsIgnored) {
  Process p = Command("/bin/true", {});
  KillAll();
  EXPECT_EQ(p.Pid(), 0);
  auto status = p.Wait(10ms);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(core::Is(status.error(), kErrProcessNotStarted));
  // Still usable afterwards.
  ASSERT_TRUE(p.Start().has_value());
  auto done = p.Wait(kBound);
  ASSERT_TRUE(done.has_value()) << done.error().text();
  EXPECT_EQ(done->code, 0);
}

// The registry holds what KillAll must reach: children not reaped yet, whoever holds them.
TEST(ProcessTest, RegistryForgetsChildrenOnceReaped) {
  // Reaped, never-started and failed-to-start processes must all leave the registry count where it
  // was.
  const std::size_t before = RegisteredProcessCount();
  for (int i = 0; i < 3; ++i) {
    Process p = Command("/bin/true", {});
    ASSERT_TRUE(p.Start().has_value());
    ASSERT_TRUE(p.Wait(kBound).has_value());
  }
  { Process never = Command("/bin/true", {}); }
  {
    Process missing = Command("/nonexistent/program", {});
    EXPECT_FALSE(missing.Start().has_value());
  }
  EXPECT_EQ(RegisteredProcessCount(), before);

  // A child whose handle is gone stays while it runs, and is reaped by a later registration
  // once it has ended.
  pid_t running_pid = 0, ended_pid = 0;
  {
    // Both handles go out of scope here while their children are still unreaped.
    Process running = Command(kSpawner, {});
    running.options().std_out = Stdio::Null();
    ASSERT_TRUE(running.Start().has_value());
    running_pid = running.Pid();
    Process ended = Command("/bin/true", {});
    ASSERT_TRUE(ended.Start().has_value());
    ended_pid = ended.Pid();
  }
  Watch ended(ended_pid);
  ASSERT_TRUE(ended.valid());
  ASSERT_TRUE(ended.ExitsWithin(kBound));
  // Both stay registered: one still runs, and the other has ended but nothing has reaped it.
  EXPECT_EQ(RegisteredProcessCount(), before + 2);
  // Creating this handle sweeps the registry, reaping the ended child and adding itself, so the
  // count stays at before + 2.
  Process next = Command("/bin/true", {});
  EXPECT_EQ(RegisteredProcessCount(), before + 2) << "the ended child is swept, the next added";
  // waitpid fails because the sweep already reaped that child.
  EXPECT_EQ(waitpid(ended_pid, nullptr, WNOHANG), -1) << "the ended child was reaped";

  // KillAll still reaches the running child although its handle is gone.
  Watch killed(running_pid);
  KillAll();
  EXPECT_TRUE(killed.ExitsWithin(kBound));
}

// Covers exit codes, repeated waits, starting twice, and a wait that times out.
TEST(ProcessTest, ExitCodesAndBoundedWait) {
  Process quick = Command("/bin/sh", {"-c", "exit 7"});
  ASSERT_TRUE(quick.Start().has_value());
  auto status = quick.Wait(kBound);
  ASSERT_TRUE(status.has_value()) << status.error().text();
  EXPECT_EQ(status->code, 7);
  EXPECT_EQ(quick.ExitCode(), 7);
  // Waiting again returns the same status without touching the (reaped) pid.
  auto again = quick.Wait();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(again->code, 7);
  // A handle whose child has been waited on cannot start again.
  EXPECT_FALSE(quick.Start().has_value());

  Process slow = Command(kSpawner, {});
  slow.options().std_out = Stdio::Null();
  ASSERT_TRUE(slow.Start().has_value());
  // A short bound on a running child fails with kErrWaitTimeout, and Status stays empty until the
  // child is reaped.
  auto running = slow.Wait(20ms);
  ASSERT_FALSE(running.has_value());
  EXPECT_TRUE(core::Is(running.error(), kErrWaitTimeout));
  EXPECT_FALSE(slow.Status().has_value());
  slow.Kill();
  auto killed = slow.Wait(kBound);
  ASSERT_TRUE(killed.has_value()) << killed.error().text();
  EXPECT_EQ(killed->signal, SIGKILL);
}

// A given env replaces the whole environment, so the inherited variable reads as unset; without
// one, the child inherits ours.
TEST(ProcessTest, EnvironmentAndWorkingDirectory) {
  testing::TempDir dir;
  char real[PATH_MAX];
  // pwd prints the resolved path, so the expectation uses realpath of the temp dir.
  ASSERT_NE(realpath(dir.path().c_str(), real), nullptr);
  testing::ScopedEnv inherited("VELMDOC_TEST_INHERITED", "from parent");

  Process given = Command("/bin/sh", {"-c",
                                      "printf '%s|%s|%s' \"$VELMDOC_TEST_VALUE\" "
                                      "\"${VELMDOC_TEST_INHERITED-unset}\" \"$(pwd)\""});
  given.options().env = std::vector<std::string>{"VELMDOC_TEST_VALUE=hello", "PATH=/usr/bin:/bin"};
  given.options().working_dir = dir.path();
  given.options().std_out = Stdio::Pipe();
  ASSERT_TRUE(given.Start().has_value());
  auto out = given.ReadAllStdout();
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_EQ(*out, std::string("hello|unset|") + real);
  ASSERT_TRUE(given.Wait(kBound).has_value());

  Process inherit = Command("/bin/sh", {"-c", "printf '%s' \"$VELMDOC_TEST_INHERITED\""});
  inherit.options().std_out = Stdio::Pipe();
  ASSERT_TRUE(inherit.Start().has_value());
  EXPECT_EQ(inherit.ReadAllStdout().value_or("?"), "from parent");
  ASSERT_TRUE(inherit.Wait(kBound).has_value());
}

TEST(ProcessTest, StandardStreams) {
  testing::TempDir dir;
  Process p = Command("/bin/sh", {"-c", "cat; echo oops >&2"});
  p.options().std_in = Stdio::Pipe();
  p.options().std_out = Stdio::File(dir.Join("out.txt"));
  p.options().std_err = Stdio::Pipe();
  ASSERT_TRUE(p.Start().has_value());
  ASSERT_EQ(write(p.StdinFd(), "abc", 3), 3);
  // Closing stdin gives cat end of file; without it cat would block and the stderr line would
  // never come.
  p.CloseStdin();
  EXPECT_EQ(p.ReadAllStderr().value_or("?"), "oops\n");
  ASSERT_TRUE(p.Wait(kBound).has_value());
  EXPECT_EQ(testing::ReadAll(dir.Join("out.txt")), "abc");
  // Stdout went to a file, so there is no pipe and StdoutFd reports -1.
  EXPECT_EQ(p.StdoutFd(), -1);
}

// A missing program fails Start with kErrNotExist and leaves the handle not started.
TEST(ProcessTest, MissingProgramFailsToStart) {
  Process p = Command("/nonexistent/velmdoc-no-such-program", {});
  auto st = p.Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(core::Is(st.error(), core::kErrNotExist)) << st.error().text();
  EXPECT_FALSE(p.Started());
  KillAll();  // a failed start leaves nothing to kill
}

}  // namespace
}  // namespace velmdoc::platform
