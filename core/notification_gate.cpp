/*
 * Admits or refuses a notification by when its kind was last admitted.
 */
#include "core/notification_gate.hpp"

namespace xelvo {

namespace {

bool always_shown(NotificationKind kind) {
  return kind == NotificationKind::live_video_started ||
         kind == NotificationKind::live_video_stopped;
}

}  // namespace

bool NotificationGate::admit(NotificationKind kind, Clock::time_point now) {
  if (always_shown(kind)) return true;
  const auto last = last_shown_.find(kind);
  // A refusal leaves the stored time alone: after one at 0:00, 9:59 is refused and 10:00 admitted.
  if (last != last_shown_.end() && now - last->second < kNotificationQuietPeriod) return false;
  last_shown_[kind] = now;
  return true;
}

}  // namespace xelvo
