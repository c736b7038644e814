#include "standin/main_context.hpp"

#include <glib.h>

namespace standin {
namespace {

gboolean run_once(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_REMOVE;
}

gboolean run_again(gpointer data) {
  (*static_cast<std::function<void()>*>(data))();
  return G_SOURCE_CONTINUE;
}

void free_work(gpointer data) {
  delete static_cast<std::function<void()>*>(data);
}

}  // namespace

void run_on_main(std::function<void()> work) {
  GMainContext* main = g_main_context_default();
  if (g_main_context_is_owner(main)) {
    work();
    return;
  }
  // Always queued from any other thread, even while no thread owns the main context:
  // g_main_context_invoke would then take the context and run the work on the caller's
  // thread, and a GStreamer streaming thread that takes down its own pipeline there waits
  // for itself forever (seen at shutdown, between the main loop's end and the last waits).
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(source, run_once, new std::function<void()>(std::move(work)), free_work);
  g_source_attach(source, main);
  g_source_unref(source);
}

void run_soon(std::function<void()> work) {
  g_idle_add_full(G_PRIORITY_DEFAULT, run_once, new std::function<void()>(std::move(work)),
                  free_work);
}

unsigned run_later(unsigned milliseconds, std::function<void()> work) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_once,
                            new std::function<void()>(std::move(work)), free_work);
}

unsigned run_every(unsigned milliseconds, std::function<void()> work) {
  return g_timeout_add_full(G_PRIORITY_DEFAULT, milliseconds, run_again,
                            new std::function<void()>(std::move(work)), free_work);
}

}  // namespace standin
