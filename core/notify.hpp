// Sending a desktop notification from anywhere in the backend: the switch and the flood rules
// decide, the shell shows it.
#pragma once

#include <expected>
#include <string>

#include "core/app_handle.hpp"
#include "core/notification.hpp"
#include "core/process_state.hpp"

namespace xelvo {

// Shown through `app` when "Desktop notifications" is on and the gate admits its kind now;
// a broken slot drops it. Any thread.
void notify(AppHandle& app, const Notification& notification);

// The "Desktop notifications" switch.
std::expected<void, std::string> set_desktop_notifications(ProcessState& state, bool enabled);

// Whether the switch is on; a broken slot counts as off, as it drops every notification.
bool desktop_notifications_on(ProcessState& state);

}  // namespace xelvo
