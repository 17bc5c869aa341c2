#include "desktop/gtk/bridge_link.h"

#include <atomic>
#include <mutex>

#include "bridge/call_pool.h"
#include "bridge/error_body.h"
#include "bridge/events.h"
#include "bridge/registry.h"
#include "desktop/gtk/main_thread.h"
#include "logging/logging.h"

namespace velmdoc::desktop::gtk {
namespace {

constexpr std::size_t kWorkers = 4;
constexpr std::size_t kQueueCapacity = 128;

std::string ErrorText(const core::ErrorKind& kind) {
  return bridge::ErrorBody(core::Error(kind)).dump();
}

}  // namespace

struct BridgeLink::State {
  bridge::Registry* registry = nullptr;
  bridge::Events* events = nullptr;
  std::mutex mu;
  std::unique_ptr<bridge::CallPool> pool;              // guarded by mu; null once closed
  std::shared_ptr<bridge::Subscription> subscription;  // set on the main thread
};

BridgeLink::BridgeLink(bridge::Registry* registry, bridge::Events* events)
    : state_(std::make_unique<State>()) {
  state_->registry = registry;
  state_->events = events;
  state_->pool = std::make_unique<bridge::CallPool>(kWorkers, kQueueCapacity);
}

BridgeLink::~BridgeLink() { Close(); }

void BridgeLink::RunOnWorker(std::function<void()> fn) {
  std::lock_guard lock(state_->mu);
  if (state_->pool == nullptr || !state_->pool->Post(fn)) {
    logging::Error("desktop: worker queue full or closed, task dropped");
  }
}

void BridgeLink::Call(nlohmann::json request, std::function<void(std::string body)> done) {
  bridge::Registry* registry = state_->registry;
  auto task = [registry, request = std::move(request), done] {
    if (registry == nullptr) {
      done(ErrorText(bridge::kErrUnknownMethod));
      return;
    }
    done(registry->CallRequest(request).BodyText());
  };
  bool posted = false;
  {
    std::lock_guard lock(state_->mu);
    posted = state_->pool != nullptr && state_->pool->Post(task);
  }
  // Every call is answered, also when no worker can take it.
  if (!posted) done(ErrorText(bridge::kErrBusy));
}

void BridgeLink::Subscribe(MainThread& main, EventSink sink) {
  if (state_->events == nullptr) return;
  auto sub = std::make_shared<bridge::Subscription>();
  std::weak_ptr<bridge::Subscription> weak = sub;
  auto posted = std::make_shared<std::atomic<bool>>(false);
  // Events are drained on the main thread, one task per burst. The callbacks own what they
  // touch: they may still run on an emitting thread while the link closes.
  *sub = state_->events->Subscribe([weak, main, sink, posted]() mutable {
    if (posted->exchange(true)) return;
    main.Post([weak, sink, posted] {
      posted->store(false);
      auto s = weak.lock();
      if (!s) return;
      while (auto ev = s->TryNext()) sink(ev->name, ev->data);
    });
  });
  state_->subscription = std::move(sub);
}

void BridgeLink::Close() {
  if (state_->subscription) {
    state_->subscription->Close();
    state_->subscription.reset();
  }
  std::unique_ptr<bridge::CallPool> pool;
  {
    std::lock_guard lock(state_->mu);
    pool = std::move(state_->pool);
  }
  pool.reset();  // runs what is queued, joins the workers
}

}  // namespace velmdoc::desktop::gtk
