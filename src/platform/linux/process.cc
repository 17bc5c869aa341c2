#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#include "core/gofmt.h"
#include "platform/linux/proc_tree.h"
#include "platform/process_registry.h"

extern char** environ;

namespace velmdoc::platform {

namespace {

using Clock = std::chrono::steady_clock;

// glibc 2.36 declares pidfd_open without C linkage, so call the kernel directly.
int PidfdOpen(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

void CloseFd(int& fd) {
  if (fd >= 0) close(fd);
  fd = -1;
}

const core::OneShot& DoneSignal(const core::Context& ctx) { return ctx.Done(); }

core::Result<std::string> ReadAll(int fd) {
  if (fd < 0) return core::Fail(core::Error(core::kErrInvalidArgument, "exec: not a pipe"));
  std::string out;
  char buf[8192];
  for (;;) {
    ssize_t n = read(fd, buf, sizeof buf);
    if (n == 0) return out;
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::Error::FromErrno("read", "pipe", errno));
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

// Every child with a handle, and every child started and not yet reaped: an entry leaves when
// its child is reaped, or when its handle goes before it was started.
struct Registry {
  std::mutex mu;
  std::vector<std::shared_ptr<Process::State>> entries;  // guarded by mu
};

Registry& TheRegistry() {
  // Never destroyed: KillAll may run while the process exits.
  static auto* registry = new Registry();
  return *registry;
}

}  // namespace

struct Process::State {
  ProcessOptions options;  // touched only by the owning handle
  std::optional<core::Context> ctx;
  int in_fd = -1, out_fd = -1, err_fd = -1;  // this side of pipes; owned by the handle

  std::mutex mu;
  bool started = false;                        // guarded by mu
  pid_t pid = 0;                               // guarded by mu
  int pidfd = -1;                              // guarded by mu; closed when reaped
  bool reaped = false;                         // guarded by mu
  ExitStatus status;                           // guarded by mu
  core::OneShot::CallbackId ctx_callback = 0;  // guarded by mu

  ~State() { CloseFd(pidfd); }

  // A pid is signalled only while unreaped, under mu, so it cannot have been reused.
  void KillTree() {
    std::lock_guard lock(mu);
    if (!started || reaped || pid <= 1) return;
    // Found before anything is killed, while grandchildren are still attached to their parents.
    std::vector<pid_t> tree = proc::Descendants(pid);
    kill(-pid, SIGKILL);  // the child leads its own group
    if (pidfd >= 0) {
      syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0);
    } else {
      kill(pid, SIGKILL);
    }
    const pid_t self = getpid();
    for (pid_t p : tree) {
      if (p > 1 && p != self) kill(p, SIGKILL);
    }
  }

  // Reaps the child if it has exited; true once reaped. `callback` receives the context
  // callback to remove, the first time only.
  bool TryReapLocked(core::OneShot::CallbackId& callback) {
    if (reaped) return true;
    int wstatus = 0;
    pid_t r;
    do {
      r = waitpid(pid, &wstatus, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return false;
    reaped = true;
    if (r == pid && WIFEXITED(wstatus)) {
      status = {WEXITSTATUS(wstatus), 0};
    } else if (r == pid && WIFSIGNALED(wstatus)) {
      status = {-1, WTERMSIG(wstatus)};
    }
    CloseFd(pidfd);
    callback = ctx_callback;
    ctx_callback = 0;
    return true;
  }
};

namespace {

void Unregister(const Process::State* state) {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  std::erase_if(r.entries, [state](const auto& e) { return e.get() == state; });
}

// Reaps the ended children nobody holds a handle to any more, and forgets them.
void SweepOrphansLocked(Registry& r) {
  std::erase_if(r.entries, [](const std::shared_ptr<Process::State>& e) {
    if (e.use_count() > 1) return false;  // a handle (or a KillAll snapshot) still has it
    core::OneShot::CallbackId callback = 0;
    bool gone;
    {
      std::lock_guard lock(e->mu);
      gone = !e->started || e->TryReapLocked(callback);
    }
    // Removed outside the state's lock: the callback itself takes it.
    if (callback != 0 && e->ctx) DoneSignal(*e->ctx).RemoveCallback(callback);
    return gone;
  });
}

// Closes this side's pipes. A child never started is forgotten; a started one stays registered
// until it is reaped, so that KillAll still reaches it.
void ReleaseHandle(std::shared_ptr<Process::State>& state) {
  if (!state) return;
  CloseFd(state->in_fd);
  CloseFd(state->out_fd);
  CloseFd(state->err_fd);
  bool started;
  {
    std::lock_guard lock(state->mu);
    started = state->started;
  }
  if (!started) Unregister(state.get());
  state.reset();
}

// Adds the spawn action for one standard stream; `parent_fd` receives this side of a pipe.
core::Status SetUpStream(posix_spawn_file_actions_t* fa, const Stdio& io, int target,
                         int& parent_fd, int& child_fd) {
  const bool input = target == STDIN_FILENO;
  switch (io.mode) {
    case Stdio::Mode::kInherit:
      return core::Ok();
    case Stdio::Mode::kNull:
      posix_spawn_file_actions_addopen(fa, target, "/dev/null", input ? O_RDONLY : O_WRONLY, 0);
      return core::Ok();
    case Stdio::Mode::kFile: {
      int flags = input ? O_RDONLY : O_WRONLY | O_CREAT | (io.append ? O_APPEND : O_TRUNC);
      posix_spawn_file_actions_addopen(fa, target, io.path.c_str(), flags, 0644);
      return core::Ok();
    }
    case Stdio::Mode::kPipe: {
      int fds[2];
      if (pipe2(fds, O_CLOEXEC) != 0) return core::Fail(core::Error::FromErrno("pipe", "", errno));
      parent_fd = input ? fds[1] : fds[0];
      child_fd = input ? fds[0] : fds[1];
      posix_spawn_file_actions_adddup2(fa, child_fd, target);
      return core::Ok();
    }
  }
  return core::Ok();
}

}  // namespace

Process::Process(std::shared_ptr<State> state) : state_(std::move(state)) {}
Process::Process(Process&&) noexcept = default;

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    ReleaseHandle(state_);
    state_ = std::move(other.state_);
  }
  return *this;
}

Process::~Process() { ReleaseHandle(state_); }

ProcessOptions& Process::options() { return state_->options; }

core::Status Process::Start() {
  if (!state_) return core::Fail(kErrProcessNotStarted);
  State& s = *state_;
  const ProcessOptions& o = s.options;
  {
    std::lock_guard lock(s.mu);
    if (s.started) return core::Fail(kErrProcessAlreadyStarted);
    if (s.ctx && s.ctx->IsDone()) {
      return core::Fail(s.ctx->Err().value_or(core::Error(core::kErrCanceled)));
    }

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    int child_fds[3] = {-1, -1, -1};
    int parent_fds[3] = {-1, -1, -1};
    auto cleanup = [&](bool keep_parent_side) {
      posix_spawn_file_actions_destroy(&fa);
      for (int& fd : child_fds) CloseFd(fd);
      if (!keep_parent_side) {
        for (int& fd : parent_fds) CloseFd(fd);
      }
    };
    const Stdio* streams[3] = {&o.std_in, &o.std_out, &o.std_err};
    for (int i = 0; i < 3; ++i) {
      if (auto st = SetUpStream(&fa, *streams[i], i, parent_fds[i], child_fds[i]); !st) {
        cleanup(false);
        return st;
      }
    }
    posix_spawn_file_actions_addclosefrom_np(&fa, 3);
    if (!o.working_dir.empty()) posix_spawn_file_actions_addchdir_np(&fa, o.working_dir.c_str());

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    sigset_t defaults;
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setpgroup(&attr, 0);  // its own process group, so the tree can be killed
    posix_spawnattr_setflags(
        &attr, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(o.program.c_str()));
    for (const auto& a : o.args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> envp;
    if (o.env) {
      for (const auto& e : *o.env) envp.push_back(const_cast<char*>(e.c_str()));
      envp.push_back(nullptr);
    }

    pid_t pid = 0;
    int rc = posix_spawnp(&pid, o.program.c_str(), &fa, &attr, argv.data(),
                          o.env ? envp.data() : environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      cleanup(false);
      return core::Fail(core::Error::FromErrno("fork/exec", o.program, rc));
    }
    cleanup(true);
    s.in_fd = parent_fds[0];
    s.out_fd = parent_fds[1];
    s.err_fd = parent_fds[2];
    s.pid = pid;
    s.pidfd = PidfdOpen(pid);
    s.started = true;
  }
  if (s.ctx) {
    std::weak_ptr<State> weak = state_;
    auto id = DoneSignal(*s.ctx).OnSet([weak] {
      if (auto st = weak.lock()) st->KillTree();
    });
    bool remove_now = false;
    {
      std::lock_guard lock(s.mu);
      if (s.reaped) {
        remove_now = id != 0;
      } else {
        s.ctx_callback = id;
      }
    }
    if (remove_now) DoneSignal(*s.ctx).RemoveCallback(id);
  }
  return core::Ok();
}

core::Result<ExitStatus> Process::Wait() { return Wait(std::chrono::milliseconds(-1)); }

core::Result<ExitStatus> Process::Wait(std::chrono::milliseconds bound) {
  if (!state_) return core::Fail(kErrProcessNotStarted);
  State& s = *state_;
  const bool forever = bound.count() < 0;
  const auto deadline = Clock::now() + (forever ? std::chrono::milliseconds(0) : bound);
  for (;;) {
    int watch = -1;
    pid_t pid = 0;
    core::OneShot::CallbackId callback = 0;
    std::optional<ExitStatus> done;
    {
      std::lock_guard lock(s.mu);
      if (!s.started) return core::Fail(kErrProcessNotStarted);
      if (s.TryReapLocked(callback)) {
        done = s.status;
      } else if (s.pidfd >= 0) {
        // A private copy, so a concurrent reap closing the original cannot disturb the poll.
        watch = fcntl(s.pidfd, F_DUPFD_CLOEXEC, 0);
      }
      pid = s.pid;
    }
    if (done) {
      // Removed outside the lock: the callback itself takes it.
      if (callback != 0 && s.ctx) DoneSignal(*s.ctx).RemoveCallback(callback);
      Unregister(&s);
      return *done;
    }
    int timeout_ms = -1;
    if (!forever) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) {
        CloseFd(watch);
        return core::Fail(core::KindErrorf(kErrWaitTimeout, "exec: process %d still running",
                                           static_cast<int>(pid)));
      }
      timeout_ms = static_cast<int>(left.count());
    }
    if (watch >= 0) {
      pollfd p{watch, POLLIN, 0};
      int r = poll(&p, 1, timeout_ms);
      int err = errno;
      CloseFd(watch);
      if (r < 0 && err != EINTR) return core::Fail(core::Error::FromErrno("poll", "pidfd", err));
      continue;
    }
    // No pidfd (very old kernel): only an unbounded wait is possible.
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno != EINTR) {
      return core::Fail(core::Error::FromErrno("waitid", "", errno));
    }
  }
}

void Process::Kill() {
  if (state_) state_->KillTree();
}

core::UniqueFd Process::ExitWatch() const {
  if (!state_) return core::UniqueFd();
  std::lock_guard lock(state_->mu);
  if (state_->pidfd < 0) return core::UniqueFd();
  return core::UniqueFd(fcntl(state_->pidfd, F_DUPFD_CLOEXEC, 0));
}

int Process::Pid() const {
  if (!state_) return 0;
  std::lock_guard lock(state_->mu);
  return state_->pid;
}

bool Process::Started() const {
  if (!state_) return false;
  std::lock_guard lock(state_->mu);
  return state_->started;
}

std::optional<ExitStatus> Process::Status() const {
  if (!state_) return std::nullopt;
  std::lock_guard lock(state_->mu);
  if (!state_->reaped) return std::nullopt;
  return state_->status;
}

int Process::ExitCode() const {
  auto st = Status();
  return st ? st->code : -1;
}

int Process::StdinFd() const { return state_ ? state_->in_fd : -1; }
int Process::StdoutFd() const { return state_ ? state_->out_fd : -1; }
int Process::StderrFd() const { return state_ ? state_->err_fd : -1; }

void Process::CloseStdin() {
  if (state_) CloseFd(state_->in_fd);
}

core::Result<std::string> Process::ReadAllStdout() { return ReadAll(StdoutFd()); }
core::Result<std::string> Process::ReadAllStderr() { return ReadAll(StderrFd()); }

Process Command(std::string program, std::vector<std::string> args) {
  auto state = std::make_shared<Process::State>();
  state->options.program = std::move(program);
  state->options.args = std::move(args);
  Registry& r = TheRegistry();
  {
    std::lock_guard lock(r.mu);
    SweepOrphansLocked(r);
    r.entries.push_back(state);
  }
  return Process(std::move(state));
}

Process CommandContext(const core::Context& ctx, std::string program,
                       std::vector<std::string> args) {
  Process p = Command(std::move(program), std::move(args));
  p.state_->ctx = ctx;
  return p;
}

std::string ExitText(const ExitStatus& status) {
  if (status.signal == 0) return "exit status " + std::to_string(status.code);
  std::string name = ::strsignal(status.signal);
  if (!name.empty()) name[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(name[0])));
  return "signal: " + name;
}

void KillAll() {
  std::vector<std::shared_ptr<Process::State>> snapshot;
  {
    Registry& r = TheRegistry();
    std::lock_guard lock(r.mu);
    snapshot = r.entries;
  }
  for (const auto& state : snapshot) state->KillTree();
}

std::size_t RegisteredProcessCount() {
  Registry& r = TheRegistry();
  std::lock_guard lock(r.mu);
  return r.entries.size();
}

std::vector<std::string> CurrentEnvironment() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

void TerminateWhenParentExits() {
  int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, ::getppid(), 0));
  if (pidfd < 0) return;
  std::thread([pidfd] {
    pollfd p{pidfd, POLLIN, 0};
    while (::poll(&p, 1, -1) < 0 && errno == EINTR) {
    }
    ::kill(::getpid(), SIGTERM);
  }).detach();
}

}  // namespace velmdoc::platform
