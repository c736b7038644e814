#include "app/shell/status_notifier_host.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace xelvo::shell {

namespace {

constexpr const char* kWatcherName = "org.kde.StatusNotifierWatcher";

enum class Host { unknown, present, absent };
Host host = Host::unknown;  // GUI thread only

void report(const char* message) {
  std::fprintf(stderr, "xelvo-media-server: %s\n", message);
  std::fflush(stderr);
}

void on_appeared(GDBusConnection*, const char*, const char*, gpointer) {
  if (host == Host::absent) {
    report(
        "a status-notifier host appeared on the session bus: closing the window while "
        "minimize to tray is on hides it in the tray");
  }
  host = Host::present;
}

// Also the first answer when the session has no host from the start, or no session bus.
void on_vanished(GDBusConnection*, const char*, gpointer) {
  if (host == Host::absent) return;
  report(host == Host::unknown
             ? "no status-notifier host on the session bus (no org.kde.StatusNotifierWatcher), "
               "so the tray icon cannot be shown: closing the window while minimize to tray is "
               "on minimizes it instead of hiding it"
             : "the status-notifier host left the session bus: closing the window while "
               "minimize to tray is on minimizes it instead of hiding it");
  host = Host::absent;
}

}  // namespace

void watch_status_notifier_host() {
  // Watched for the life of the process; the watch is never removed.
  g_bus_watch_name(G_BUS_TYPE_SESSION, kWatcherName, G_BUS_NAME_WATCHER_FLAGS_NONE, on_appeared,
                   on_vanished, nullptr, nullptr);
}

bool status_notifier_host_present() {
  return host == Host::present;
}

}  // namespace xelvo::shell
