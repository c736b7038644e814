#include "mediamtx/live_video_watch.hpp"

#include <thread>

#include "core/notify.hpp"
#include "core/process_state.hpp"
#include "mediamtx/control_api.hpp"

namespace xelvo {

namespace {

bool holds_child(ProcessState& state, pid_t pid) {
  auto process = state.process->lock();
  return process && process->value() && process->value()->pid == pid;
}

// The key exists only while the server is meant to run: a stop forgets it.
std::optional<std::string> web_key(ProcessState& state) {
  auto restart = state.restart->lock();
  if (!restart || !restart->value()->last_settings) return std::nullopt;
  return restart->value()->last_settings->webAuth;
}

}  // namespace

std::optional<Notification> LiveVideoWatch::observe(
    const std::expected<MediaStatus, std::string>& status) {
  if (!status || status->receiving == receiving_) return std::nullopt;
  receiving_ = status->receiving;
  if (receiving_) {
    return Notification{NotificationKind::live_video_started, "Live video started",
                        "The media server is receiving live video."};
  }
  return Notification{NotificationKind::live_video_stopped, "Live video stopped",
                      "The media server no longer receives live video."};
}

void watch_live_video(const std::shared_ptr<AppHandle>& app, pid_t pid) {
  ProcessState& state = app->process_state();
  LiveVideoWatch watch;
  for (;;) {
    std::this_thread::sleep_for(kLiveVideoPollInterval);
    if (!holds_child(state, pid)) return;
    // Nothing would be shown, so the server is not asked; the last answer stays what a
    // change is measured against once notifications are on again.
    if (!desktop_notifications_on(state)) continue;
    const std::optional<std::string> key = web_key(state);
    if (!key) continue;
    const auto status = media_status(state, *key);
    // A server that ended meanwhile answers "not running": that is no stop of live video.
    if (!holds_child(state, pid)) return;
    if (auto notification = watch.observe(status)) notify(*app, *notification);
  }
}

}  // namespace xelvo
