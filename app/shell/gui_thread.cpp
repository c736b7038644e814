#include "app/shell/gui_thread.hpp"

#include <glib.h>

#include <utility>

namespace xelvo::shell {

namespace {

gboolean run_task(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

void delete_task(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_gui_thread(std::function<void()> task) {
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_task,
                             new std::function<void()>(std::move(task)), delete_task);
}

void post_to_gui_thread(std::function<void()> task) {
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_task, new std::function<void()>(std::move(task)), delete_task);
  g_source_attach(source, nullptr);
  g_source_unref(source);
}

}  // namespace xelvo::shell
