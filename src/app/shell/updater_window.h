// The updater window: opened by the update menu item and when an install starts; shows the
// updater page and turns the page's actions into the updater's steps (check, install, restart).
// In browser mode the same page, opened at its path, drives the updater the same way.
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "core/task_group.h"
#include "desktop/application.h"

namespace velmdoc::app {

class App;

class UpdaterWindow {
 public:
  using Sink = std::function<void(const std::string& name, const nlohmann::json& data)>;
  // `locale`: the language of the window's title and of the sentences it shows for failures.
  UpdaterWindow(std::string locale, Sink emit, core::TaskGroup& tasks);

  // Registers the page's event handlers; `app` and `framework` outlive the run loop.
  void Attach(desktop::Application& framework, App& app);
  // Shows the window (created on first use).
  void Show();
  // Shows the window and checks for an update.
  void OpenAndCheck();
  // Every native event passes here; the updater's state is kept for a page that loads later.
  void Observe(const std::string& name, const nlohmann::json& data);

 private:
  void Check();
  void Install();
  void Skip();
  void OnAction(const nlohmann::json& data);
  void OnReady();
  void Publish(const nlohmann::json& state);
  void Close();

  const std::string locale_;
  const Sink emit_;
  core::TaskGroup& tasks_;
  desktop::Application* framework_ = nullptr;  // set before the run loop
  App* app_ = nullptr;                         // set before the run loop
  std::mutex mu_;
  std::shared_ptr<desktop::Window> window_;  // guarded by mu_
  nlohmann::json last_;                      // guarded by mu_: the last state shown
};

}  // namespace velmdoc::app
