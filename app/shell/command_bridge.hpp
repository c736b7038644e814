// The page's two message channels: commands (answered through the dispatcher) and outside
// links (handed to the desktop). Both listen only to the script we inject into our own top
// frame, while that frame shows our own origin.
#pragma once

#include <webkit2/webkit2.h>

#include <cstdint>
#include <memory>
#include <string>

#include "app/shell/serial_worker.hpp"
#include "app/shell/shell_app_handle.hpp"
#include "core/dispatcher.hpp"

namespace xelvo::shell {

struct CommandBridge {
  std::shared_ptr<const Dispatcher> dispatcher;
  std::shared_ptr<ShellAppHandle> app;
  // A random secret of this run, written into the injected scripts only.
  std::string token;
  WebKitWebView* view = nullptr;
  // WebDriver drives the window (end-to-end tests): the clip's file may be preset.
  bool automation = false;
  // Commands that may wait on the network or a large recordings tree run here, so the
  // window never freezes; the rest run on the GUI thread as they arrive.
  SerialWorker slow_commands;
  // Numbers the answers of those commands, which reach the page as events. GUI thread only.
  std::uint64_t last_answer_id = 0;
};

// A fresh random token for the bridge.
std::string make_bridge_token();

// Injects the bridge and link-opener scripts at document start in the top frame and connects
// the message handlers. `bridge` must live as long as the view.
void install_command_bridge(WebKitUserContentManager* manager, CommandBridge& bridge);

}  // namespace xelvo::shell
