// The backend's notifications on the desktop, through the application's own GNotification:
// GLib hands them to the desktop's notification service, and a click on one activates the
// application's "show" action, which presents the window.
#pragma once

#include <gio/gio.h>

#include <functional>

#include "core/notification.hpp"

namespace xelvo::shell {

// Adds the "show" action (`app.show`) that a click on a notification activates. GUI thread.
void add_show_action(GApplication* application, std::function<void()> present);

// Sends `notification` with the program's icon, replacing the one of the same subject still
// shown (live video started gives way to stopped). Without a notification service GLib says
// so once on standard error and nothing fails. GUI thread.
void send_desktop_notification(GApplication* application, const Notification& notification);

}  // namespace xelvo::shell
