#include "core/notify.hpp"

namespace xelvo {

void notify(AppHandle& app, const Notification& notification) {
  {
    auto slot = app.process_state().notifications->lock();
    if (!slot) return;
    DesktopNotifications& notifications = *slot->value();
    if (!notifications.enabled) return;
    if (!notifications.gate.admit(notification.kind, NotificationGate::Clock::now())) return;
  }
  // Outside the slot: the shell only queues it for the GUI thread, but holds no rule of ours.
  app.show_notification(notification);
}

std::expected<void, std::string> set_desktop_notifications(ProcessState& state, bool enabled) {
  auto slot = state.notifications->lock();
  if (!slot) return std::unexpected(kProcessStateUnavailable);
  slot->value()->enabled = enabled;
  return {};
}

bool desktop_notifications_on(ProcessState& state) {
  auto slot = state.notifications->lock();
  return slot && slot->value()->enabled;
}

}  // namespace xelvo
