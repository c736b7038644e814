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
  g_main_context_invoke_full(nullptr, G_PRIORITY_DEFAULT, run_once,
                             new std::function<void()>(std::move(work)), free_work);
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
