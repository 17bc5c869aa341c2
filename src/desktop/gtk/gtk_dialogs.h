// Native dialogs shown on the main thread while the calling worker waits for the answer.
#pragma once

#include <memory>
#include <mutex>
#include <set>

#include "desktop/dialogs.h"

namespace velmdoc::desktop::gtk {

class AppCore;

class GtkDialogs : public Dialogs {
 public:
  explicit GtkDialogs(std::shared_ptr<AppCore> core) : core_(std::move(core)) {}

  // From the main thread these run a nested loop; from other threads they wait until the
  // dialog is answered or the application ends (then: cancelled / "No").
  std::vector<std::string> OpenFiles(const OpenDialogOptions& options) override;
  Answer Question(const QuestionOptions& options) override;

  // Main thread, when the loop has ended: closes open dialogs and releases their callers.
  void CancelAll();

  struct Pending;

 private:
  void Track(const std::shared_ptr<Pending>& p);
  void Untrack(const std::shared_ptr<Pending>& p);
  void Wait(const std::shared_ptr<Pending>& p);

  std::shared_ptr<AppCore> core_;
  std::mutex mu_;
  std::set<std::shared_ptr<Pending>> pending_;  // guarded by mu_
};

// "*.doc;*.docx" -> {"*.[dD][oO][cC]", "*.[dD][oO][cC][xX]"}: GTK globs are case-sensitive.
std::vector<std::string> CaseInsensitiveGlobs(const std::string& pattern);

}  // namespace velmdoc::desktop::gtk
