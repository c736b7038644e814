// The flood rules on a fake clock, and the switch and the gate in front of the shell.
#include "core/notification_gate.hpp"

#include <gtest/gtest.h>

#include <vector>

#include "core/notify.hpp"
#include "tests/unit/support/broken_slot.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo {
namespace {

using namespace std::chrono_literals;
using Kind = NotificationKind;

TEST(NotificationGate, SameKindAtMostOnceInTenMinutesExceptLiveVideo) {
  // Each row: when, what kind, whether it is shown. One gate through all of them.
  struct Row {
    std::chrono::seconds at;
    Kind kind;
    bool shown;
  };
  const std::vector<Row> rows = {
      {0s, Kind::server_stopped, true},
      {1s, Kind::server_stopped, false},
      // Kinds do not share their quiet period.
      {2s, Kind::storage_error, true},
      {3s, Kind::recordings_removed, true},
      {4s, Kind::recordings_removed, false},
      {599s, Kind::server_stopped, false},
      // Ten minutes after the last one shown; the refused ones did not move it on.
      {600s, Kind::server_stopped, true},
      {601s, Kind::storage_error, false},
      {602s, Kind::storage_error, true},
      {1199s, Kind::server_stopped, false},
      {1200s, Kind::server_stopped, true},
      // Live video starting and stopping is told every time.
      {1200s, Kind::live_video_started, true},
      {1201s, Kind::live_video_stopped, true},
      {1201s, Kind::live_video_started, true},
      {1202s, Kind::live_video_started, true},
      {1202s, Kind::live_video_stopped, true},
  };
  NotificationGate gate;
  const NotificationGate::Clock::time_point start{};
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(gate.admit(rows[i].kind, start + rows[i].at), rows[i].shown);
  }
}

const Notification kStopped{Kind::server_stopped, "MediaMTX stopped unexpectedly", "Restarting."};
const Notification kLive{Kind::live_video_started, "Live video started", "Arriving."};

TEST(Notify, ShowsWhatTheSwitchAndTheGateLetThrough) {
  auto app = testing::RecordingAppHandle::create();
  ProcessState& state = app->process_state();
  notify(*app, kStopped);
  notify(*app, kStopped);
  notify(*app, kLive);
  EXPECT_EQ(app->notifications(), (std::vector<Notification>{kStopped, kLive}));

  // Off: nothing is shown, and what is dropped does not count against the gate.
  ASSERT_TRUE(set_desktop_notifications(state, false));
  notify(*app, kLive);
  notify(*app, {Kind::storage_error, "Recording storage error", "Disk gone."});
  EXPECT_EQ(app->notifications().size(), 2u);
  ASSERT_TRUE(set_desktop_notifications(state, true));
  notify(*app, {Kind::storage_error, "Recording storage error", "Disk gone."});
  EXPECT_EQ(app->notifications().size(), 3u);

  testing::break_slot(*state.notifications);
  notify(*app, kLive);
  EXPECT_EQ(app->notifications().size(), 3u);
  EXPECT_EQ(set_desktop_notifications(state, true).error(), kProcessStateUnavailable);
}

}  // namespace
}  // namespace xelvo
