// Whether live video arrives, watched by the backend itself while the server runs: its
// starting and stopping are notified on time also with the window hidden, when the page asks
// only once a minute.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <memory>
#include <optional>
#include <string>

#include "core/app_handle.hpp"
#include "core/notification.hpp"
#include "mediamtx/control_api_answer.hpp"

namespace xelvo {

// One small loopback request this often: a publisher's arrival is heard of within seconds,
// and the server sees twelve requests a minute, fewer than one open panel page makes.
inline constexpr std::chrono::seconds kLiveVideoPollInterval{5};

// The deciding part: answers in, notifications out. Before the first answer nothing
// arrives, as for a server that has just started.
class LiveVideoWatch {
 public:
  // The notification a change of `receiving` calls for. A failed request changes nothing:
  // the server may still be opening its port, or be too busy to answer in time.
  std::optional<Notification> observe(const std::expected<MediaStatus, std::string>& status);

 private:
  bool receiving_ = false;
};

// A watching thread's body: while "Desktop notifications" is on, asks the control API every
// kLiveVideoPollInterval, with the web key of the last start held in memory and only after
// the socket-owner check, while the process slot holds the child `pid`; once it holds
// another child or none, it returns.
void watch_live_video(const std::shared_ptr<AppHandle>& app, pid_t pid);

}  // namespace xelvo
