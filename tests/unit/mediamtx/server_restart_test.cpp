// Restarting a MediaMTX that ended on its own: the back-off on a fake clock, and real test
// children that die, are restarted, and whose restart a stop, a quit or the switch cancels.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>

#include "app/command_table.hpp"
#include "mediamtx/application_exit.hpp"
#include "mediamtx/child_process.hpp"
#include "mediamtx/config_folder.hpp"
#include "mediamtx/configuration.hpp"
#include "mediamtx/restart_backoff.hpp"
#include "settings/json_document.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo::testing {
namespace {

using namespace std::chrono_literals;
using Clock = ServerRestart::Clock;

TEST(RestartBackoffTest, DoublesWhileRunsAreShortAndStartsOverAfterASteadyRun) {
  // Each row: how long the run lasted before it died, and the step that follows.
  struct Row {
    Clock::duration ran;
    std::chrono::seconds delay;
    bool announce;
  };
  const std::vector<Row> rows = {
      {5s, 1s, true},   {1s, 2s, false},  {29s, 4s, false}, {0s, 8s, false},
      {2s, 16s, false}, {2s, 32s, false}, {2s, 60s, false}, {2s, 60s, false},
      {30s, 1s, true},  {3s, 2s, false},  {2h, 1s, true},
  };
  ServerRestart restart;
  Clock::time_point now{};
  note_user_start(restart, now);
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    now += rows[i].ran;
    const RestartStep step = next_restart_step(restart, now);
    EXPECT_EQ(step.delay, rows[i].delay);
    EXPECT_EQ(step.announce, rows[i].announce);
    now += step.delay;
    note_start(restart, now);
  }

  // A start the user asks for ends a loop whatever its runs were.
  note_user_start(restart, now);
  const RestartStep step = next_restart_step(restart, now + 1s);
  EXPECT_EQ(step.delay, 1s);
  EXPECT_TRUE(step.announce);
}

const LogEvent kStarted{"MediaMTX process started.", "notice"};

Notification notified(std::string body) {
  return {NotificationKind::server_stopped, "MediaMTX stopped unexpectedly", std::move(body)};
}

LogEvent restarting_in(int seconds) {
  return {"MediaMTX stopped unexpectedly; restarting in " + std::to_string(seconds) + " s.",
          "notice"};
}

class ServerRestartTest : public ::testing::Test {
 public:
  void SetUp() override {
    std::filesystem::remove(mediamtx_config_path().value());
    make_child_resources(dir_.path() / "resources", "exit 3\n");
  }
  void TearDown() override { end_mediamtx_on_exit(app_->process_state()); }

  CommandResult run(std::string_view command, const Json& args = Json::object()) {
    return commands_.dispatch_value(command, args, *app_, app_->process_state());
  }
  CommandResult start() {
    return run("start_server", {{"settings", server_settings(dir_.path() / "recordings")}});
  }
  std::size_t count(const LogEvent& log) {
    const std::vector<LogEvent> logs = app_->logs();
    return std::count(logs.begin(), logs.end(), log);
  }
  bool logged(const LogEvent& log, std::chrono::milliseconds timeout = 10s) {
    return app_->wait_until(
        [&](const std::vector<Event>& events) {
          return std::find(events.begin(), events.end(), Event{log}) != events.end();
        },
        timeout);
  }
  // Long enough for a one-second back-off to have run out, even on a loaded machine.
  static constexpr std::chrono::milliseconds kPastTheFirstDelay = 2500ms;

  TempDir dir_;
  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::create(dir_.path() / "resources");
  Dispatcher commands_ = make_command_table();
};

TEST_F(ServerRestartTest, ServerThatKeepsDyingIsRestartedWithAGrowingDelay) {
  ASSERT_EQ(start(), Json(nullptr));
  ASSERT_TRUE(logged(restarting_in(1)));
  // A fresh flood gate, as if ten minutes had passed: only the loop rule keeps the next death
  // off the desktop. The loop is told once, at its first death.
  app_->process_state().notifications->lock()->value() = DesktopNotifications{};
  ASSERT_TRUE(logged(restarting_in(2)));
  EXPECT_EQ(app_->notifications(), std::vector<Notification>{notified("Restarting it in 1 s.")});

  // Exit line, state false, the notice; then the restart announces itself as any start.
  const LogEvent exit_line{"MediaMTX exited with status exit status: 3.", "error"};
  const std::vector<Event> events = app_->events();
  const auto exited = std::find(events.begin(), events.end(), Event{exit_line});
  ASSERT_GE(events.end() - exited, 5);
  EXPECT_EQ(exited[1], Event{StateEvent{false}});
  EXPECT_EQ(exited[2], Event{restarting_in(1)});
  const auto restarted = std::find(exited, events.end(), Event{kStarted});
  ASSERT_NE(restarted, events.end());
  EXPECT_NE(std::find(restarted, events.end(), Event{StateEvent{true}}), events.end());
  EXPECT_EQ(count(kStarted), 2u);

  // Stop cancels the pending two-second restart and forgets the settings.
  EXPECT_EQ(run("stop_server"), Json(nullptr));
  EXPECT_FALSE(app_->process_state().restart->lock()->value()->last_settings.has_value());
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(count(kStarted), 2u);
}

// A child that server_status finds ended, before the watcher does, is restarted as well.
TEST_F(ServerRestartTest, ExitFoundByTheStatusCommandIsRestarted) {
  ProcessState& state = app_->process_state();
  auto settings =
      read_server_settings(JsonDocument::from(server_settings(dir_.path() / "recordings")).root());
  ASSERT_TRUE(settings) << settings.error();
  state.restart->lock()->value()->last_settings = *settings;
  // A child ended but not yet reaped, as a running start whose watcher has not looked yet.
  auto spawned = spawn_child("/bin/true", "unused");
  ASSERT_TRUE(spawned) << spawned.error();
  const pid_t pid = spawned->record.pid;
  state.process->lock()->value() = std::move(spawned->record);
  ASSERT_TRUE(eventually([pid] {
    return read_file("/proc/" + std::to_string(pid) + "/stat").find(") Z ") != std::string::npos;
  }));

  EXPECT_EQ(run("server_status"), Json({{"running", false}, {"settings", nullptr}}));
  EXPECT_TRUE(logged(restarting_in(1)));
  EXPECT_TRUE(logged(kStarted));
}

// The restarted server outlives whatever thread started it: a child is sent its parent-death
// signal when that thread ends.
TEST_F(ServerRestartTest, RestartedServerKeepsRunning) {
  const std::filesystem::path resources = dir_.path() / "dies-once";
  std::filesystem::create_directories(resources);
  std::filesystem::copy_file(kTemplate, resources / "mediamtx.yml");
  write_file(resources / "mediamtx",
             "#!/bin/sh\n"
             "marker=\"$(dirname \"$0\")/died-once\"\n"
             "if [ -e \"$marker\" ]; then exec sleep 600; fi\n"
             ": > \"$marker\"\n"
             "exit 3\n");
  std::filesystem::permissions(resources / "mediamtx", std::filesystem::perms::owner_all);
  app_->resources = resources;

  ASSERT_EQ(start(), Json(nullptr));
  ASSERT_TRUE(app_->wait_until([](const std::vector<Event>& events) {
    return std::count(events.begin(), events.end(), Event{kStarted}) == 2;
  }));
  // A child whose starting thread has ended is sent SIGTERM at once; give that time to show.
  std::this_thread::sleep_for(kPastTheFirstDelay);
  const std::vector<LogEvent> logs = app_->logs();
  EXPECT_EQ(std::count_if(logs.begin(), logs.end(),
                          [](const LogEvent& log) {
                            return log.message.starts_with("MediaMTX exited with status");
                          }),
            1)
      << ::testing::PrintToString(logs);
  EXPECT_TRUE(app_->process_state().process->lock()->value().has_value());
}

TEST_F(ServerRestartTest, SwitchOffOrQuitLeavesADeadServerDead) {
  struct Case {
    std::string name;
    std::function<void(ServerRestartTest&)> after_start;
    std::string notified;
  };
  const std::vector<Case> cases = {
      {"switch off",
       [](ServerRestartTest& t) {
         EXPECT_EQ(t.run("set_restart_server", {{"enabled", false}}), Json(nullptr));
       },
       "It is not restarted. Start it again from the panel."},
      {"quit while the restart waits",
       [](ServerRestartTest& t) {
         ASSERT_TRUE(t.logged(restarting_in(1)));
         end_mediamtx_on_exit(t.app_->process_state());
       },
       "Restarting it in 1 s."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    app_ = RecordingAppHandle::create(dir_.path() / "resources");
    ASSERT_EQ(start(), Json(nullptr));
    c.after_start(*this);
    std::this_thread::sleep_for(kPastTheFirstDelay);
    EXPECT_EQ(count(kStarted), 1u);
    EXPECT_FALSE(app_->process_state().process->lock()->value().has_value());
    EXPECT_EQ(app_->notifications(), std::vector<Notification>{notified(c.notified)});
  }
}

}  // namespace
}  // namespace xelvo::testing
