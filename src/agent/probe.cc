/*
 * Runs a short-lived helper program under a time-out and turns its combined standard output and
 * error into text or an error. RunProbeWithLimits derives a timed context, starts the process with
 * both pipes, hands them to Collect and then waits for the exit. Collect reads until both pipes
 * close, the cap is passed, or the grace after the context ends runs out. Passing the cap cancels
 * the context, which stops the process. ProbeDoctor builds the doctor command line, runs it
 * through RunProbeWithLimits and accepts only a JSON object whose status and versions fit the
 * request.
 */
#include "agent/probe.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/gofmt.h"
#include "core/json_parse.h"
#include "core/strings.h"
#include "core/unique_fd.h"
#include "platform/process.h"

namespace velmdoc::agent {
namespace {

using Clock = std::chrono::steady_clock;

// Both pipes into one buffer until they close, the cap is passed or `until` is reached.
struct Collected {
  std::string text;
  // Set once, by the first read that brings more bytes than the cap leaves room for; text then
  // holds exactly cap bytes.
  bool exceeded = false;
};

// Polls three descriptors: the two pipes and an eventfd that the context's done callback writes
// to, so a cancel or time-out wakes a poll that would otherwise block with no timeout. A pipe
// leaves the set by becoming -1, which poll ignores, on end of file or a read error.
void Collect(int out_fd, int err_fd, Collected& out, std::size_t cap, const core::Context& ctx,
             std::chrono::milliseconds grace) {
  // The context's end wakes the poll: from then on the pipes get `grace` to close.
  auto ended = std::make_shared<core::UniqueFd>(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  // The callback holds the eventfd through a shared_ptr, so the descriptor stays open for a
  // callback that fires late.
  auto callback = ctx.Done().OnSet([ended] {
    std::uint64_t one = 1;
    ssize_t r = ::write(ended->get(), &one, sizeof(one));
    static_cast<void>(r);
  });
  int fds[2] = {out_fd, err_fd};
  std::optional<Clock::time_point> until;
  char buf[8192];
  while (fds[0] >= 0 || fds[1] >= 0) {
    // Only the first pass after the context ends sets the deadline; later passes keep it instead
    // of extending it. Example: grace 1000 ms and a context that ends at 10 s stop reading by 11 s
    // even if the pipes stay open.
    if (!until && ctx.IsDone()) until = Clock::now() + grace;
    int wait_ms = -1;
    if (until) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*until - Clock::now());
      if (left.count() <= 0) break;
      wait_ms = static_cast<int>(left.count());
    }
    // Once the deadline is set, the eventfd slot becomes -1, because the already written eventfd
    // would report readable on every poll and spin the loop.
    pollfd p[3] = {
        {fds[0], POLLIN, 0}, {fds[1], POLLIN, 0}, {until ? -1 : ended->get(), POLLIN, 0}};
    // An interrupted poll leaves every revents at its initial zero, so nothing is read and the
    // loop polls again.
    if (::poll(p, 3, wait_ms) < 0 && errno != EINTR) break;
    for (int i = 0; i < 2; ++i) {
      if (fds[i] < 0 || p[i].revents == 0) continue;
      // A hung-up pipe also shows in revents; its read returns 0 and drops it from the set.
      ssize_t n = ::read(fds[i], buf, sizeof(buf));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        fds[i] = -1;
        continue;
      }
      // The subtraction cannot wrap, because text never grows past cap. Example: cap 65536 with
      // 65000 held and 8192 read gives take 536, and the remaining 7656 bytes are dropped.
      std::size_t take = std::min(cap - out.text.size(), static_cast<std::size_t>(n));
      out.text.append(buf, take);
      // The cancel happens once; later reads append nothing, since take is then zero, but keep
      // draining until the pipes close or the grace ends.
      if (take < static_cast<std::size_t>(n) && !out.exceeded) {
        out.exceeded = true;
        ctx.Cancel();  // stops the process
      }
    }
  }
  // Only a nonzero callback id is removed.
  if (callback != 0) ctx.Done().RemoveCallback(callback);
}

}  // namespace

// The outcome is chosen in order: output past the cap wins over any exit error; then a failed
// start, wait or non-zero exit, whose cause is the context's error when the time-out or the parent
// ended the run. The trimmed output follows the cause in the error text, so the helper's own
// message is kept.
core::Result<std::string> RunProbeWithLimits(const core::Context& parent,
                                             const ProbeCommand& command,
                                             const ProbeLimits& limits) {
  if (limits.timeout.count() <= 0 || limits.grace.count() <= 0 || limits.output_cap == 0) {
    return core::Fail(core::Errorf("%s: probe limits must be positive", command.label));
  }
  core::Context ctx = core::Context::WithTimeout(parent, limits.timeout);
  platform::Process p = platform::CommandContext(ctx, command.program, command.args);
  p.options().env = command.env;
  p.options().working_dir = command.working_dir;
  p.options().std_in = platform::Stdio::Null();
  p.options().std_out = platform::Stdio::Pipe();
  p.options().std_err = platform::Stdio::Pipe();
  core::Status run = p.Start();
  Collected out;
  if (run) {
    Collect(p.StdoutFd(), p.StderrFd(), out, limits.output_cap, ctx, limits.grace);
    auto waited = p.Wait();
    if (!waited) run = core::Fail(waited.error());
    if (waited && !waited->Success()) run = core::Fail(core::Error(platform::ExitText(*waited)));
  }
  // The context error is read before the Cancel below, which would otherwise make every run look
  // cancelled.
  std::optional<core::Error> ended = ctx.Err();
  ctx.Cancel();
  std::string trimmed(core::TrimSpace(out.text));
  if (out.exceeded) {
    return core::Fail(core::Errorf("%s output exceeds %d bytes", command.label,
                                   static_cast<long long>(limits.output_cap)));
  }
  if (!run) {
    core::Error cause = ended ? *ended : run.error();
    return core::Fail(core::Errorf("%s: %w: %s", command.label, cause, trimmed));
  }
  return trimmed;
}

core::Result<DoctorResult> ProbeDoctor(const core::Context& ctx, const DoctorRequest& request,
                                       const ProbeLimits& limits) {
  ProbeCommand command{
      request.entry_path,
      {"doctor", "--claude-cli", request.claude_path, "--expect-version", request.expected_version},
      request.working_dir,
      request.env,
      "agent doctor"};
  std::string text = TRY(RunProbeWithLimits(ctx, command, limits));
  auto j = core::ParseExternalJSON(text);
  if (j.is_discarded() || !j.is_object()) {
    return core::Fail(
        core::Errorf("agent doctor: invalid JSON response: %w", core::Error("not a JSON object")));
  }
  auto field = [&j](const char* key) {
    auto it = j.find(key);
    // A missing or non-string field reads as empty.
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  DoctorResult r{field("status"), field("qorvVersion"), field("claudeCodeVersion")};
  bool compatible =
      r.status == "ok" && !core::TrimSpace(r.qorvVersion).empty() &&
      (request.expected_version.empty() || r.claudeCodeVersion == request.expected_version);
  // Compatible means status "ok", a non-blank qorvVersion and, unless expected_version is empty,
  // an exact match of the reported companion version.
  if (!compatible) return core::Fail(core::Error("agent doctor: incompatible response"));
  return r;
}

}  // namespace velmdoc::agent
