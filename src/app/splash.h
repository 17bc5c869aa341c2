// Controller of the splash window: progress bar, error actions, closing once.
#pragma once

#include <memory>
#include <mutex>

#include "desktop/window.h"

namespace velmdoc::app {

class Splash {
 public:
  void SetWindow(std::shared_ptr<desktop::Window> window);

  // Fraction 0..1; shown as a whole percentage clamped to 0..100.
  void SetProgress(double fraction);
  void ShowError();
  void HideError();
  // Once only: closes the window and forgets it.
  void Close();
  // A window exists and has not been closed.
  bool IsOpen() const;

  // The percentage SetProgress shows for `fraction`.
  static int Percent(double fraction);

 private:
  void RunScript(const std::string& script);

  mutable std::mutex mu_;
  std::shared_ptr<desktop::Window> window_;  // guarded by mu_
  bool closed_ = false;                      // guarded by mu_
};

}  // namespace velmdoc::app
