#include "app/shell/single_instance.hpp"

#include <gtk/gtk.h>

#include <cstdio>

#include "app/shell/shell_identity.hpp"

namespace xelvo::shell {

namespace {

void on_activate(GApplication*, gpointer present) {
  (*static_cast<std::function<void()>*>(present))();
}

}  // namespace

SessionInstance claim_session_instance(std::function<void()> present, bool present_running) {
  // GtkApplication rather than a bare GApplication: it carries the launcher's start-up
  // identifier to the first instance, so the desktop lets that window take the focus.
  GtkApplication* application = gtk_application_new(kApplicationId, G_APPLICATION_DEFAULT_FLAGS);
  g_signal_connect_data(
      application, "activate", G_CALLBACK(on_activate),
      new std::function<void()>(std::move(present)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));

  GError* error = nullptr;
  if (!g_application_register(G_APPLICATION(application), nullptr, &error)) {
    // A broken session bus is no reason to refuse the user a panel; it just is not unique.
    std::fprintf(stderr, "xelvo-media-server: running without the one-instance check: %s\n",
                 error->message);
    g_error_free(error);
    return {Launch::first, nullptr};
  }
  // The first instance keeps the application, and with it the name, until the process ends.
  if (!g_application_get_is_remote(G_APPLICATION(application))) {
    return {Launch::first, G_APPLICATION(application)};
  }

  // A launch that asks for nothing to be shown (the desktop session's autostart) leaves the
  // running panel as it is.
  if (!present_running) return {Launch::handed_over, nullptr};
  g_application_activate(G_APPLICATION(application));
  // The activation is a D-Bus call that is not waited for; it must leave before we exit.
  if (GDBusConnection* bus = g_application_get_dbus_connection(G_APPLICATION(application))) {
    g_dbus_connection_flush_sync(bus, nullptr, nullptr);
  }
  // Not released: a registered application warns when destroyed, and the process ends now.
  return {Launch::handed_over, nullptr};
}

}  // namespace xelvo::shell
