// A desktop framework for App tests: windows record what is done to them, dialogs answer
// from a script, and Dispatch runs on the calling thread.
#pragma once

#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

#include "core/signal.h"
#include "desktop/application.h"

namespace velmdoc::testing {

// Records each action in order. Show sets the window visible, Hide and Close clear it, and the
// other actions leave visibility alone. Scripts are kept apart from actions, and the closing and
// drop callbacks are discarded, so none is ever called.
class FakeWindow : public desktop::Window {
 public:
  void Show() override { Record("show", true); }
  void Hide() override { Record("hide", false); }
  void Restore() override { Record("restore", std::nullopt); }
  void Focus() override { Record("focus", std::nullopt); }
  void Close() override { Record("close", false); }
  bool IsVisible() const override {
    std::lock_guard lock(mu_);
    return visible_;
  }
  void ToggleMaximise() override { Record("maximise", std::nullopt); }
  void Minimise() override { Record("minimise", std::nullopt); }
  void StartMove() override { Record("move", std::nullopt); }
  void RunScript(const std::string& script) override {
    std::lock_guard lock(mu_);
    scripts_.push_back(script);
  }
  void OnClosing(std::function<bool()>) override {}
  void OnFilesDropped(std::function<void(const std::vector<std::string>&)>) override {}

  // Returns a copy taken under the lock, so a test can read it while the App writes from another
  // thread.
  std::vector<std::string> actions() const {
    std::lock_guard lock(mu_);
    return actions_;
  }
  std::vector<std::string> scripts() const {
    std::lock_guard lock(mu_);
    return scripts_;
  }

 private:
  void Record(const char* action, std::optional<bool> visible) {
    std::lock_guard lock(mu_);
    actions_.push_back(action);
    if (visible) visible_ = *visible;
  }
  // mutable so the const accessors can lock.
  mutable std::mutex mu_;
  bool visible_ = false;
  std::vector<std::string> actions_;
  std::vector<std::string> scripts_;
};

class FakeDialogs : public desktop::Dialogs {
 public:
  // Records the options and returns the scripted paths. Until SetOpenAnswer is called the list is
  // empty, which is how a cancelled dialog appears.
  std::vector<std::string> OpenFiles(const desktop::OpenDialogOptions& options) override {
    std::lock_guard lock(mu_);
    last_open_ = options;
    return open_answer_;
  }
  // Blocks until the test answers, so a test can observe the dialog while it shows.
  desktop::Answer Question(const desktop::QuestionOptions& options) override {
    {
      std::lock_guard lock(mu_);
      // The count and options are stored before asked_ fires, so a test woken by asked() already
      // sees them.
      ++questions_asked_;
      last_question_ = options;
    }
    asked_.Set();
    std::unique_lock lock(mu_);
    // Answers are consumed first in, first out. An answer given before a question is asked waits
    // in the queue and is used at once.
    cv_.wait(lock, [&] { return !answers_.empty(); });
    desktop::Answer a = answers_.front();
    answers_.pop_front();
    return a;
  }

  void Answer(desktop::Answer a) {
    {
      std::lock_guard lock(mu_);
      answers_.push_back(a);
    }
    // Notifies after releasing the lock, waking any Question blocked on the queue.
    cv_.notify_all();
  }
  void SetOpenAnswer(std::vector<std::string> paths) {
    std::lock_guard lock(mu_);
    open_answer_ = std::move(paths);
  }
  int questions_asked() {
    std::lock_guard lock(mu_);
    return questions_asked_;
  }
  desktop::OpenDialogOptions last_open() {
    std::lock_guard lock(mu_);
    return last_open_;
  }
  desktop::QuestionOptions last_question() {
    std::lock_guard lock(mu_);
    return last_question_;
  }
  core::OneShot& asked() { return asked_; }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<desktop::Answer> answers_;
  std::vector<std::string> open_answer_;
  desktop::OpenDialogOptions last_open_;
  desktop::QuestionOptions last_question_;
  int questions_asked_ = 0;
  core::OneShot asked_;
};

// Quit() consults the should-quit hook like a real framework and counts the quits it allowed.
class FakeApplication : public desktop::Application {
 public:
  std::function<bool()> should_quit;

  core::Status Run() override { return core::Ok(); }
  void Quit() override {
    // With no hook set, every Quit is counted. Otherwise only quits the hook approves are counted
    // and signalled.
    if (!should_quit || should_quit()) {
      ++quits_;
      quit_.Set();
    }
  }
  // Runs the function inline on the caller's thread, so dispatched work finishes before Dispatch
  // returns.
  void Dispatch(std::function<void()> fn) override { fn(); }
  std::shared_ptr<desktop::Window> NewWindow(const desktop::WindowOptions&) override {
    return std::make_shared<FakeWindow>();
  }
  std::shared_ptr<desktop::Tray> NewTray() override { return nullptr; }
  void SetMenu(std::vector<desktop::MenuItem>) override {}
  desktop::Dialogs& dialogs() override { return dialogs_; }
  void OpenURL(const std::string& url) override {
    std::lock_guard lock(mu_);
    opened_urls_.push_back(url);
  }
  void OnPageEvent(const std::string&, std::function<void(const nlohmann::json&)>) override {}

  FakeDialogs& fake_dialogs() { return dialogs_; }
  int quits() const { return quits_; }
  core::OneShot& quit_signal() { return quit_; }

 private:
  FakeDialogs dialogs_;
  // Atomic because Quit may be called from a thread other than the one reading quits().
  std::atomic<int> quits_ = 0;
  core::OneShot quit_;
  std::mutex mu_;
  std::vector<std::string> opened_urls_;
};

}  // namespace velmdoc::testing
