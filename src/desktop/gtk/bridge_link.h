// The windows' side of the bridge: calls on worker threads, native events to pages.
#pragma once

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

namespace velmdoc::bridge {
class Registry;
class Events;
}  // namespace velmdoc::bridge

namespace velmdoc::desktop::gtk {

class MainThread;

class BridgeLink {
 public:
  using EventSink = std::function<void(const std::string& name, const nlohmann::json& data)>;

  BridgeLink(bridge::Registry* registry, bridge::Events* events);
  ~BridgeLink();
  BridgeLink(const BridgeLink&) = delete;
  BridgeLink& operator=(const BridgeLink&) = delete;

  // Runs the call on a worker thread and hands the answer body ({"result"} or {"error"}) to
  // `done` there. Unknown methods and a missing registry are answered too.
  void Call(nlohmann::json request, std::function<void(std::string body)> done);
  // Runs `fn` on a worker thread (page-event handlers, shell commands).
  void RunOnWorker(std::function<void()> fn);
  // Native events go to `sink` on the main thread until Close().
  void Subscribe(MainThread& main, EventSink sink);
  // Stops events and new work, then waits for running work to finish.
  void Close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace velmdoc::desktop::gtk
