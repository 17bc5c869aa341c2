// The splash bootstrap: a progress bar that never moves back, at least a moment on screen,
// then the main window.
#include <algorithm>
#include <mutex>

#include "app/app.h"
#include "core/signal.h"

namespace velmdoc::app {
namespace {

// What the bootstrap worker shares with the loop: its progress and its one result.
struct BootstrapState {
  std::mutex mu;
  double progress = 0;         // guarded by mu
  std::optional<bool> result;  // guarded by mu
  core::OneShot result_ready;
};

// The hook where start-up resource work would run. Components are installed per feature on
// demand, so there is nothing to wait for here: report full progress and success.
void RunBootstrapWorker(BootstrapState& state) {
  {
    std::lock_guard lock(state.mu);
    state.progress = 1;
    state.result = true;
  }
  state.result_ready.Set();
}

}  // namespace

void App::BootstrapApp() {
  bool expected = false;
  if (!resource_bootstrap_running_.compare_exchange_strong(expected, true)) return;
  struct ClearOnExit {
    std::atomic<bool>& flag;
    ~ClearOnExit() { flag = false; }
  } clear{resource_bootstrap_running_};

  if (splash_.IsOpen()) splash_.HideError();
  splash_.SetProgress(0);

  using Clock = std::chrono::steady_clock;
  const auto start = Clock::now();
  auto state = std::make_shared<BootstrapState>();
  tasks_.Spawn([state] { RunBootstrapWorker(*state); });

  const core::Context ctx = AppContext();
  double shown = 0;
  bool succeeded = false;
  auto next_tick = start + options_.bootstrap_tick;
  while (true) {
    if (ctx.IsDone()) return;
    if (!succeeded && state->result_ready.WaitUntil(next_tick)) {
      bool ok;
      {
        std::lock_guard lock(state->mu);
        ok = *state->result;
      }
      if (!ok) {
        splash_.SetProgress(0);
        splash_.ShowError();
        return;
      }
      succeeded = true;  // stop listening; leave once the minimum time has passed
    }
    if (succeeded && Clock::now() - start >= options_.bootstrap_min_duration) break;
    if (ctx.Done().WaitUntil(next_tick)) return;
    next_tick += options_.bootstrap_tick;
    double progress;
    {
      std::lock_guard lock(state->mu);
      progress = state->progress;
    }
    double elapsed = std::chrono::duration<double>(Clock::now() - start).count();
    double ramp = std::min(elapsed / 0.8 * 0.1, 0.1);
    double value = progress > 0 ? progress : std::max(ramp, progress);
    shown = std::max(shown, value);
    splash_.SetProgress(shown);
  }
  splash_.SetProgress(1);
  if (ctx.Done().WaitFor(options_.bootstrap_final_pause)) return;
  OnResourcesReady();
}

}  // namespace velmdoc::app
