// The web view that shows the embedded page: its web context with persistent local storage,
// the asset scheme, the bridge, the navigation policy and, when switched on, automation.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include "app/shell/command_bridge.hpp"

namespace xelvo::shell {

// Creates the view and starts loading the page. With `automation` on, WebKitWebDriver may
// take control of this view. `bridge` must live as long as the view; its view member is set.
WebKitWebView* create_page_view(CommandBridge& bridge, bool automation);

}  // namespace xelvo::shell
