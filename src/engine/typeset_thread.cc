#include "engine/typeset_thread.h"

#include <atomic>
#include <optional>
#include <thread>

#include "core/bounded_queue.h"

namespace velmdoc::engine {

struct TypesetThread::Impl {
  struct Page {
    double width = 0, height = 0;
    std::vector<PlacedText> blocks;
  };

  // Both queues hold the pages in flight; a push waits rather than lose a page.
  core::BoundedQueue<Page> pages{kAhead + 1};
  core::BoundedQueue<core::Result<Typesetter::PageResult>> results{kAhead + 1};
  // Pango and cairo objects are made, finished and destroyed on the thread alone.
  std::atomic<bool> finish = false;    // write the overlay PDF once the pages end
  core::Status finished = core::Ok();  // read by the owner after the join
  std::thread thread;

  void Run(const std::string& path, const std::string& language, const std::string& family,
           const std::string& text) {
    auto made = Typesetter::Create(path, language, family, text);
    while (auto page = pages.Pop()) {
      if (!made) {
        results.Push(core::Fail(made.error()));
        continue;
      }
      results.Push((*made)->AddPage(page->width, page->height, page->blocks));
    }
    if (!made) {
      finished = core::Fail(made.error());
    } else if (finish) {
      finished = (*made)->Finish();
    }
  }

  void Stop() {
    pages.Close();
    results.Close();  // a result nobody will take must not hold the thread
    if (thread.joinable()) thread.join();
  }
};

TypesetThread::TypesetThread(std::string path, std::string target_language, std::string family,
                             std::string text)
    : impl_(std::make_unique<Impl>()) {
  impl_->thread =
      std::thread([impl = impl_.get(), path = std::move(path),
                   language = std::move(target_language), family = std::move(family),
                   text = std::move(text)] { impl->Run(path, language, family, text); });
}

TypesetThread::~TypesetThread() { impl_->Stop(); }

void TypesetThread::Add(double width, double height, std::vector<PlacedText> blocks) {
  impl_->pages.Push({width, height, std::move(blocks)});
}

core::Result<Typesetter::PageResult> TypesetThread::Next() {
  std::optional<core::Result<Typesetter::PageResult>> result = impl_->results.Pop();
  return std::move(*result);
}

core::Status TypesetThread::Finish() {
  impl_->finish = true;
  impl_->Stop();
  return impl_->finished;
}

}  // namespace velmdoc::engine
