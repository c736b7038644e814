#include "storage/storage_manager.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "core/process_state.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"
#include "tests/unit/support/file_holder_process.hpp"
#include "tests/unit/support/recording_app_handle.hpp"
#include "tests/unit/support/scoped_variable.hpp"
#include "tests/unit/support/small_file_system.hpp"

namespace xelvo {
namespace {

using testing::kGigabyte;
using testing::LogEvent;
using testing::RecordingAppHandle;
using testing::ScratchTree;

// Polls a condition that no event announces (a tray text, a thread letting go of the app).
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds timeout = std::chrono::seconds(30)) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The worker holds its own reference to the app handle until it ends.
bool worker_ended(const std::shared_ptr<RecordingAppHandle>& app) {
  return eventually([&] { return app.use_count() == 1; });
}

bool has_log(const std::vector<testing::Event>& events, const LogEvent& wanted) {
  for (const auto& event : events) {
    if (const auto* log = std::get_if<LogEvent>(&event); log && *log == wanted) return true;
  }
  return false;
}

StorageSettings settings_for(const ScratchTree& tree, const char* gigabytes) {
  return StorageSettings{tree.path("out").string(), gigabytes};
}

TEST(StorageManagerStart, DerivesTheLimitBeforeTheDirectoryAndStartsNothingOnFailure) {
  auto app = RecordingAppHandle::create();
  auto started = StorageManager::start(*app, StorageSettings{"relative/dir", "abc"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Recording storage limit must be a whole number of gigabytes");
  started = StorageManager::start(*app, StorageSettings{"/tmp", "0"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Recording storage limit must be at least 1 GB");
  EXPECT_EQ(app.use_count(), 1);
}

// Runs the worker on the caller's thread: each wait is noted with the number of tray texts
// set so far (one per pass) and answers a timeout `timeouts` times, then a stop signal.
struct InlineWorker {
  struct Wait {
    std::chrono::milliseconds timeout;
    std::size_t passes_before;
    bool operator==(const Wait&) const = default;
  };
  std::shared_ptr<testing::RecordingTrayItem> tray;
  int timeouts = 0;
  std::vector<Wait> waits;

  StorageWorkerRuntime runtime() {
    return StorageWorkerRuntime{[](std::function<void()> body) { body(); },
                                [this](StopChannel&, std::chrono::milliseconds timeout) {
                                  waits.push_back(Wait{timeout, tray->texts().size()});
                                  return static_cast<int>(waits.size()) <= timeouts
                                             ? StopChannel::Wake::kTimeout
                                             : StopChannel::Wake::kStopSignal;
                                }};
  }
};

TEST(StorageManagerStart, LimitBeforeADirectoryThatFailsToo) {
  testing::ScopedVariable no_home("HOME", std::nullopt);
  auto app = RecordingAppHandle::create();
  auto started = StorageManager::start(*app, StorageSettings{"~/x", "abc"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Recording storage limit must be a whole number of gigabytes");
  started = StorageManager::start(*app, StorageSettings{"~/x", "1"});
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(), "Could not determine the home directory");
}

TEST(StorageManagerStart, AThreadThatCannotStartIsTheFailureNotAnException) {
  auto app = RecordingAppHandle::create();
  StorageWorkerRuntime runtime = StorageWorkerRuntime::system();
  runtime.start_thread = [](std::function<void()>) {
    throw std::system_error(EAGAIN, std::generic_category(), "pthread_create");
  };
  auto started = StorageManager::start(*app, StorageSettings{"/tmp", "1"}, runtime);
  ASSERT_FALSE(started);
  EXPECT_EQ(started.error(),
            "Could not start the storage manager: Resource temporarily unavailable (os error 11)");
  EXPECT_EQ(app.use_count(), 1) << "nothing keeps the application handle";
}

TEST(StorageManagerWorker, FirstPassAtOnceThenOneEveryTenSeconds) {
  ScratchTree tree;
  tree.file("out/dozuzuz/1.mp4", kGigabyte / 2);
  auto app = RecordingAppHandle::create();
  InlineWorker worker{app->install_tray_item(), 2, {}};
  auto manager = StorageManager::start(*app, settings_for(tree, "1"), worker.runtime());
  ASSERT_TRUE(manager) << manager.error();
  constexpr std::chrono::milliseconds kTen = std::chrono::seconds(10);
  EXPECT_EQ(worker.waits, (std::vector<InlineWorker::Wait>{{kTen, 1}, {kTen, 2}, {kTen, 3}}));
}

// Whatever byte the directory text holds, the worker either refuses to start or prunes
// only below <directory>/dozuzuz: the files beside and above it stay, including those of
// the directory a NUL would cut the path back to.
TEST(StorageManagerWorker, NeverTouchesAnythingOutsideTheRecordingsDirectory) {
  ScratchTree tree;
  const std::set<std::filesystem::path> outside = {
      tree.file("victim/old.mp4", 2 * kGigabyte, 100),
      tree.file("victim/dozuzuz/old.mp4", 2 * kGigabyte, 100),
      tree.file("old.mp4", 2 * kGigabyte, 100),
  };
  for (int value = 0; value < 256; ++value) {
    const char byte = static_cast<char>(value);
    const std::string name = "victim" + std::string(1, byte) + "x";
    const bool refused = value < 0x20 || value == 0x7F || byte == '%';
    std::filesystem::path inside;
    if (!refused) inside = tree.file(name + "/dozuzuz/new.mp4", 2 * kGigabyte, 200);

    auto app = RecordingAppHandle::create();
    InlineWorker worker{app->install_tray_item(), 0, {}};
    auto manager = StorageManager::start(*app, StorageSettings{(tree.root() / name).string(), "1"},
                                         worker.runtime());
    EXPECT_EQ(manager.has_value(), !refused) << "byte " << value;
    if (!refused) {
      EXPECT_FALSE(std::filesystem::exists(inside)) << "byte " << value;
    }
    for (const auto& file : outside) ASSERT_TRUE(std::filesystem::exists(file)) << "byte " << value;
  }
}

TEST(StorageManagerWorker, EnforcesTheLimitOnRealFilesAndStopsThroughTheSlot) {
  ScratchTree tree;
  const auto oldest = tree.file("out/dozuzuz/1.mp4", 4 * kGigabyte, 100);
  tree.file("out/dozuzuz/2.mp4", 4 * kGigabyte, 200);
  tree.file("out/dozuzuz/3.mp4", 4 * kGigabyte, 300);
  auto app = RecordingAppHandle::create();
  auto tray = app->install_tray_item();

  auto manager = StorageManager::start(*app, settings_for(tree, "10"));
  ASSERT_TRUE(manager) << manager.error();
  {
    auto slot = app->process_state().storage_manager->lock();
    ASSERT_TRUE(slot);
    slot->value() = std::move(*manager);
  }
  const LogEvent removed{
      "Removed 1 old recording chunk(s) (4000000000 bytes) to stay within the storage limit.",
      "notice"};
  ASSERT_TRUE(app->wait_until([&](const auto& events) { return has_log(events, removed); },
                              std::chrono::seconds(30)));
  ASSERT_TRUE(eventually([&] { return tray->last_text() == "Storage: 8.0/10.0 GB (80%)"; }));
  EXPECT_FALSE(std::filesystem::exists(oldest));
  EXPECT_EQ(app->logs().size(), 1u);
  // Keeping within the limit is the user's own choice at work, nothing to be told of.
  EXPECT_TRUE(app->notifications().empty());

  // A later file pushes the total over again: the worker's next pass (10 s on) removes 2.mp4.
  tree.file("out/dozuzuz/4.mp4", 4 * kGigabyte, 400);
  ASSERT_TRUE(app->wait_for_events(2, std::chrono::seconds(60)));
  EXPECT_FALSE(std::filesystem::exists(tree.path("out/dozuzuz/2.mp4")));

  StorageManager::stop(app->process_state());
  {
    auto slot = app->process_state().storage_manager->lock();
    ASSERT_TRUE(slot);
    EXPECT_FALSE(slot->value().has_value());
  }
  EXPECT_TRUE(worker_ended(app));
}

// The media server child in the process slot writes one segment larger than the limit and
// then a second: the notice comes once per segment, however many passes see it.
TEST(StorageManagerWorker, KeepsTheSegmentBeingWrittenAndSaysSoOncePerSegment) {
  ScratchTree tree;
  const auto old = tree.file("out/dozuzuz/old.mp4", 1 * kGigabyte, 100);
  const auto first = tree.file("out/dozuzuz/first.mp4", 2 * kGigabyte, 200);
  const auto second = tree.path("out/dozuzuz/second.mp4");
  auto app = RecordingAppHandle::create();
  auto tray = app->install_tray_item();
  std::optional<testing::FileHolderProcess> server;
  server.emplace(std::vector<testing::FileHolderProcess::Held>{{first, O_WRONLY}});
  const auto serve = [&](pid_t pid) {
    auto slot = app->process_state().process->lock();
    ASSERT_TRUE(slot);
    slot->value() = ChildRecord{pid, UniqueFd(), std::nullopt};
  };
  serve(server->pid());

  // Passes 1 to 3 on the first segment; then the server closes it and writes the second,
  // as large, seen by passes 4 and 5.
  int waits = 0;
  StorageWorkerRuntime runtime{
      [](std::function<void()> body) { body(); },
      [&](StopChannel&, std::chrono::milliseconds) {
        if (++waits == 3) {
          server.reset();
          tree.file("out/dozuzuz/second.mp4", 2 * kGigabyte, 300);
          server.emplace(std::vector<testing::FileHolderProcess::Held>{{second, O_WRONLY}});
          serve(server->pid());
        }
        return waits < 5 ? StopChannel::Wake::kTimeout : StopChannel::Wake::kStopSignal;
      }};
  auto manager = StorageManager::start(*app, settings_for(tree, "1"), runtime);
  ASSERT_TRUE(manager) << manager.error();

  const LogEvent kept{
      "Storage limit reached while recording; the current recording is kept until it ends.",
      "notice"};
  EXPECT_EQ(app->logs(),
            (std::vector<LogEvent>{
                {"Removed 1 old recording chunk(s) (1000000000 bytes) to stay within the storage "
                 "limit.",
                 "notice"},
                kept,
                {"Removed 1 old recording chunk(s) (2000000000 bytes) to stay within the storage "
                 "limit.",
                 "notice"},
                kept}));
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(first));
  EXPECT_TRUE(std::filesystem::exists(second));
  EXPECT_EQ(tray->texts().size(), 5u);
}

TEST(StorageManagerWorker, SaysWhenTheDiskNearlyFullTookRecordings) {
  ScratchTree tree;
  testing::SmallFileSystem disk(tree.path("out"), 100'000'000);
  tree.bytes("out/dozuzuz/1.mp4", std::string(10'000'000, 'x'));
  tree.bytes("out/dozuzuz/2.mp4", std::string(10'000'000, 'x'));
  auto app = RecordingAppHandle::create();
  InlineWorker worker{app->install_tray_item(), 0, {}};
  auto manager = StorageManager::start(*app, settings_for(tree, "10"), worker.runtime());
  ASSERT_TRUE(manager) << manager.error();
  EXPECT_EQ(app->logs(), (std::vector<LogEvent>{{"Removed 2 old recording chunk(s) (20000000 "
                                                 "bytes) because the disk is nearly full.",
                                                 "notice"}}));
  EXPECT_EQ(app->notifications(),
            (std::vector<Notification>{
                {NotificationKind::recordings_removed, "Recordings removed",
                 "Removed 2 old recording chunk(s) because the disk is nearly full."}}));
}

TEST(StorageManagerWorker, ADroppedHandleEndsTheWorker) {
  ScratchTree tree;
  auto app = RecordingAppHandle::create();
  {
    auto manager = StorageManager::start(*app, settings_for(tree, "1"));
    ASSERT_TRUE(manager);
  }
  EXPECT_TRUE(worker_ended(app));
  // Missing recordings directory: nothing deleted, nothing logged, no tray text.
  EXPECT_TRUE(app->events().empty());
}

TEST(StorageManagerWorker, LogsAScanFailureAsAnError) {
  ScratchTree tree;
  tree.file("out/dozuzuz", 2 * kGigabyte);  // a file where the directory should be
  auto app = RecordingAppHandle::create();
  auto tray = app->install_tray_item();
  auto manager = StorageManager::start(*app, settings_for(tree, "1"));
  ASSERT_TRUE(manager);
  ASSERT_TRUE(app->wait_for_events(1));
  EXPECT_EQ(app->logs()[0],
            (LogEvent{"Could not inspect recordings: Not a directory (os error 20)", "error"}));
  // Told after the log line, by the same worker.
  app->wait_for_notifications(1);
  EXPECT_EQ(app->notifications(),
            (std::vector<Notification>{{NotificationKind::storage_error, "Recording storage error",
                                        "Could not inspect recordings: Not a directory (os error "
                                        "20)"}}));
  manager->signal_stop();
  EXPECT_TRUE(worker_ended(app));
  EXPECT_TRUE(tray->texts().empty());
}

TEST(StorageManagerStop, DoesNothingOnAnEmptyOrBrokenSlot) {
  ProcessState state;
  StorageManager::stop(state);
  try {
    auto slot = state.storage_manager->lock();
    throw std::runtime_error("break the slot");
  } catch (const std::runtime_error&) {
  }
  StorageManager::stop(state);
  EXPECT_TRUE(state.storage_manager->is_broken());
}

}  // namespace
}  // namespace xelvo
