/*
 * Queues closures on the GLib main loop as idle sources. Each Task shares the open flag, so work
 * queued before Close is skipped at run time yet still freed through FreeTask.
 */
#include "desktop/gtk/main_thread.h"

#include <glib.h>

namespace velmdoc::desktop::gtk {
namespace {

struct Task {
  std::function<void()> fn;
  // The Task's own reference keeps the flag alive even if the MainThread is gone before the source
  // runs.
  std::shared_ptr<std::atomic<bool>> open;
};

gboolean RunTask(gpointer data) {
  auto* task = static_cast<Task*>(data);
  if (task->open->load()) task->fn();
  // Removing the source makes each task run at most once; GLib then calls FreeTask.
  return G_SOURCE_REMOVE;
}

void FreeTask(gpointer data) { delete static_cast<Task*>(data); }

}  // namespace

MainThread::MainThread()
    : id_(std::this_thread::get_id()), open_(std::make_shared<std::atomic<bool>>(true)) {}

void MainThread::Run(std::function<void()> fn) {
  if (IsCurrent()) {
    if (IsOpen()) fn();
    return;
  }
  Post(std::move(fn));
}

void MainThread::Post(std::function<void()> fn) {
  if (!IsOpen()) return;
  g_idle_add_full(G_PRIORITY_DEFAULT, RunTask, new Task{std::move(fn), open_}, FreeTask);
}

}  // namespace velmdoc::desktop::gtk
