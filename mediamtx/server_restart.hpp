// Bringing back a MediaMTX that ended without being asked to: the pending restart, its
// cancellation by a stop or the application's exit, and the "Restart the server if it stops"
// switch.
#pragma once

#include <expected>
#include <string>

#include "core/app_handle.hpp"
#include "core/server_restart.hpp"

namespace xelvo {

// An exit nobody asked for has been reaped and reported: logs "MediaMTX stopped
// unexpectedly; restarting in N s." and restarts the server with the last start's settings
// after the back-off, unless the switch is off or a stop, start or quit comes first.
void restart_after_unexpected_exit(AppHandle& app);

// A stop or the application's exit: a pending restart gives up and the last start's
// settings are forgotten. Called with the restart slot locked.
void cancel_restart(ServerRestart& restart);

// The switch; switching it off also cancels a pending restart.
std::expected<void, std::string> set_restart_server(ProcessState& state, bool enabled);

}  // namespace xelvo
