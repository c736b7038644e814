// A desktop notification the backend wants shown: its kind, which the flood rules go by, and
// the two texts the desktop shows.
#pragma once

#include <string>

namespace xelvo {

enum class NotificationKind {
  live_video_started,
  live_video_stopped,
  server_stopped,
  recordings_removed,
  storage_error,
};

struct Notification {
  NotificationKind kind;
  std::string title;
  std::string body;

  bool operator==(const Notification&) const = default;
};

}  // namespace xelvo
