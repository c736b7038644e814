// The tray icon with its menu: the storage line, "Show Media Server" and "Quit".
#pragma once

#include <expected>
#include <functional>
#include <string>

#include "core/process_state.hpp"

namespace xelvo::shell {

struct TrayActions {
  std::function<void()> show_window;
  std::function<void()> quit;
};

// The setup step: builds the menu, stores its storage line in the tray item slot and shows
// the icon through the app-indicator library, loaded at run time. Answers the reason it could
// not. GUI thread only; the default window icon must be set before.
std::expected<void, std::string> set_up_tray(ProcessState& state, TrayActions actions);

}  // namespace xelvo::shell
