// What the backend's own watch of the control API's answers tells the desktop.
#include "mediamtx/live_video_watch.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace xelvo {
namespace {

TEST(LiveVideoWatch, TellsEachStartAndStopOnceAndIgnoresFailedRequests) {
  using Answer = std::expected<MediaStatus, std::string>;
  const Answer receiving = MediaStatus{true, true, 0};
  const Answer watched = MediaStatus{true, true, 2};
  const Answer idle = MediaStatus{true, false, 0};
  const Answer not_running = MediaStatus{};
  const Answer failed = std::unexpected("Could not connect to MediaMTX API: refused");
  const std::optional<NotificationKind> none;
  struct Row {
    Answer answer;
    std::optional<NotificationKind> told;
  };
  const std::vector<Row> rows = {
      // A server that starts without a publisher says nothing.
      {idle, none},
      {failed, none},
      {receiving, NotificationKind::live_video_started},
      {watched, none},
      // A request that fails is no stop, nor is the next answer a new start.
      {failed, none},
      {receiving, none},
      {idle, NotificationKind::live_video_stopped},
      {not_running, none},
      {idle, none},
      {failed, none},
      {watched, NotificationKind::live_video_started},
      {not_running, NotificationKind::live_video_stopped},
  };
  LiveVideoWatch watch;
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    const std::optional<Notification> told = watch.observe(rows[i].answer);
    ASSERT_EQ(told.has_value(), rows[i].told.has_value());
    if (told) {
      EXPECT_EQ(told->kind, *rows[i].told);
    }
  }
  const Answer first_answer = receiving;
  EXPECT_EQ(LiveVideoWatch().observe(first_answer),
            (Notification{NotificationKind::live_video_started, "Live video started",
                          "The media server is receiving live video."}));
  LiveVideoWatch stopping;
  stopping.observe(receiving);
  EXPECT_EQ(stopping.observe(idle),
            (Notification{NotificationKind::live_video_stopped, "Live video stopped",
                          "The media server no longer receives live video."}));
}

}  // namespace
}  // namespace xelvo
