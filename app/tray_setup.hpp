// The tray's setup step and the window's close decision, kept apart from GTK so that their
// order and their sentences hold, and are tested, without a display.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "core/process_state.hpp"

namespace xelvo {

// What the setup step needs from the desktop; the shell implements it with GTK and the
// app-indicator library.
class TrayToolkit {
 public:
  virtual ~TrayToolkit() = default;
  // Builds the menu (storage line, "Show Media Server", "Quit"); answers its storage line.
  virtual std::expected<std::shared_ptr<TrayItem>, std::string> build_menu() = 0;
  // Keeps a copy of the application's default window icon; false when there is none.
  virtual bool copy_default_icon() = 0;
  // Shows the tray icon with that menu and icon.
  virtual std::expected<void, std::string> show_icon() = 0;
};

// The menu, then the storage line into the tray item slot, then the icon; answers the first
// failure's sentence.
std::expected<void, std::string> set_up_tray(ProcessState& state, TrayToolkit& toolkit);

// A close request hides the window while minimize to tray is on; otherwise, or when the flag
// cannot be read, the window closes.
bool hides_on_close(ProcessState& state);

}  // namespace xelvo
