// Commands of the window and tray behaviour.
#pragma once

namespace xelvo {
class Dispatcher;
// set_minimize_to_tray {enabled: boolean}: the close button hides the window instead of
// ending the application while the flag is on.
void register_window_commands(Dispatcher& dispatcher);
}  // namespace xelvo
