// Keeps desktop notifications from flooding the desktop: the same kind at most once in ten
// minutes, except live video starting and stopping, which the user wants to hear of every
// time it happens.
#pragma once

#include <chrono>
#include <map>

#include "core/notification.hpp"

namespace xelvo {

// Long enough that a storage error repeated by every retention pass (every 10 s) or a
// server that keeps dying shows up a few times an hour at most, short enough that a problem
// that comes back after the user dealt with it is still heard of the same afternoon.
inline constexpr std::chrono::minutes kNotificationQuietPeriod{10};

class NotificationGate {
 public:
  using Clock = std::chrono::steady_clock;

  // Whether a notification of `kind` may be shown at `now`; an admitted one starts its
  // kind's quiet period.
  bool admit(NotificationKind kind, Clock::time_point now);

 private:
  std::map<NotificationKind, Clock::time_point> last_shown_;
};

// What the process state keeps of the notifications: the "Desktop notifications" switch, on
// until the page says otherwise, and the gate.
struct DesktopNotifications {
  bool enabled = true;
  NotificationGate gate;
};

}  // namespace xelvo
