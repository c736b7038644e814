// Commands of the panel's life on the desktop: starting with the desktop session, the one
// start of the program a page may act on, and quitting.
#pragma once

namespace xelvo {
class Dispatcher;
// autostart_status {}: {enabled: boolean}, whether the autostart entry exists.
// set_autostart {enabled: boolean}: writes or removes the entry; null.
// claim_launch_start {}: true for the first call in the process, false after, so a page
//   reloaded after its web process crashed does not act on the program's start again.
// quit_application {}: ends the application as the tray's Quit does, after answering null.
void register_desktop_commands(Dispatcher& dispatcher);
}  // namespace xelvo
