#include "app/shell/gui_thread.hpp"

#include <glib.h>

#include <atomic>
#include <utility>

namespace xelvo::shell {

namespace {

std::atomic<bool> loop_ended{false};

gboolean run_task(gpointer data) {
  if (!loop_ended.load()) (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

// Not g_main_context_invoke: with nobody iterating the context (the loop has ended) it runs
// the task right away on the calling thread.
void run_on_gui_thread(std::function<void()> task) {
  if (loop_ended.load()) return;
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), delete_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

void end_gui_thread_tasks() {
  loop_ended.store(true);
}

}  // namespace xelvo::shell
