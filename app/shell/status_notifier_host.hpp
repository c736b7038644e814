// Whether the desktop can show our tray icon at all: a status-notifier host announces itself
// through the org.kde.StatusNotifierWatcher name on the session bus (stock GNOME has none).
#pragma once

namespace xelvo::shell {

// Follows the watcher's name appearing and going away for the rest of the process, and says
// on standard error when the desktop has no host, so that the user learns why the window is
// minimized rather than hidden. GUI thread only.
void watch_status_notifier_host();

// False until a host has been seen: a window hidden without a tray would be out of reach.
bool status_notifier_host_present();

}  // namespace xelvo::shell
