/*
 * Controls a splash window behind a mutex so progress, error actions and closing can be requested
 * from any thread. Each update is a short script run in the page and is skipped once the window is
 * missing or closed; Close acts once, and SetWindow rearms it for a new window.
 */
#include "app/splash.h"

#include <cmath>
#include <string>

namespace velmdoc::app {

void Splash::SetWindow(std::shared_ptr<desktop::Window> window) {
  std::lock_guard lock(mu_);
  window_ = std::move(window);
  closed_ = false;
}

// Examples: NaN gives 0; 0.537 gives trunc(53.7) = 53; 1.2 gives 120, clamped to 100; -0.1 gives
// -10, clamped to 0.
int Splash::Percent(double fraction) {
  if (std::isnan(fraction)) return 0;
  double pct = std::trunc(fraction * 100);
  if (pct < 0) return 0;
  if (pct > 100) return 100;
  return static_cast<int>(pct);
}

void Splash::RunScript(const std::string& script) {
  std::shared_ptr<desktop::Window> window;
  {
    std::lock_guard lock(mu_);
    // The window is copied under the lock, and the script then runs outside it.
    if (!window_ || closed_) return;
    window = window_;
  }
  window->RunScript(script);
}

void Splash::SetProgress(double fraction) {
  RunScript("(function(){var e=document.getElementById('progress');if(e){e.style.width='" +
            std::to_string(Percent(fraction)) + "%';}})();");
}

void Splash::ShowError() {
  RunScript(
      "(function(){var e=document.getElementById('actions');if(e){e.classList.add('visible');}})"
      "();");
}

void Splash::HideError() {
  RunScript(
      "(function(){var e=document.getElementById('actions');if(e){e.classList.remove('visible');"
      "}})();");
}

void Splash::Close() {
  std::shared_ptr<desktop::Window> window;
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
    // The swap empties window_, so IsOpen turns false and later scripts are skipped.
    window.swap(window_);
  }
  if (window) window->Close();
}

bool Splash::IsOpen() const {
  std::lock_guard lock(mu_);
  return window_ && !closed_;
}

}  // namespace velmdoc::app
