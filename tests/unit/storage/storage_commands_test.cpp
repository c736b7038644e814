#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "core/dispatcher.hpp"
#include "storage/commands.hpp"
#include "tests/unit/storage/mp4_box_builder.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"
#include "tests/unit/support/failing_statfs.hpp"
#include "tests/unit/support/recording_app_handle.hpp"
#include "tests/unit/support/small_file_system.hpp"

namespace xelvo {
namespace {

using testing::kGigabyte;
using testing::RecordingAppHandle;
using testing::ScratchTree;
using namespace testing::mp4;

class StorageCommands : public ::testing::Test {
 protected:
  StorageCommands() { register_storage_commands(dispatcher_); }

  CommandResult call(const char* name, const std::string& directory, const char* gigabytes) {
    const Json args = {
        {"settings", {{"outputDirectory", directory}, {"retentionGigabytes", gigabytes}}}};
    return dispatcher_.dispatch_value(name, args, *app_, app_->process_state());
  }

  void pretend_server_runs() {
    auto process = app_->process_state().process->lock();
    ASSERT_TRUE(process);
    process->value().emplace().pid = 999'999;
  }

  bool has_manager() {
    auto slot = app_->process_state().storage_manager->lock();
    return slot && slot->value().has_value();
  }

  bool worker_ended() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (app_.use_count() > 1) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
  }

  Dispatcher dispatcher_;
  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::create();
  ScratchTree tree_;
};

TEST_F(StorageCommands, StorageStatusReportsBytesLimitAndSecondsAndRefreshesTheTray) {
  auto tray = app_->install_tray_item();
  const Bytes movie = ftyp() + box("moov", mvhd(1000, 90500) + trak(1, 90000));
  tree_.bytes("out/dozuzuz/a.mp4", movie);
  tree_.file("out/dozuzuz/b.ts", 1'234'567'890 - movie.size());

  auto status = call("storage_status", tree_.path("out").string(), "10");
  ASSERT_TRUE(status) << status.error();
  ASSERT_TRUE(status->contains("freeBytes"));
  status->erase("freeBytes");
  status->erase("diskBytes");
  EXPECT_EQ(status->dump(),
            R"({"usedBytes":1234567890,"limitBytes":10000000000,"recordedSeconds":90.5})");
  EXPECT_EQ(tray->texts(), (std::vector<std::string>{"Storage: 1.2/10.0 GB (12%)"}));

  // A missing directory is empty; nothing is created.
  status = call("storage_status", tree_.path("nothing").string(), "3");
  ASSERT_TRUE(status);
  status->erase("freeBytes");
  status->erase("diskBytes");
  EXPECT_EQ(status->dump(), R"({"usedBytes":0,"limitBytes":3000000000,"recordedSeconds":0.0})");
  EXPECT_FALSE(std::filesystem::exists(tree_.path("nothing")));
}

// The free and total bytes of the file system the recordings are on, or, before there are
// any, of the nearest folder above that exists: a fresh install sees figures, not an error.
TEST_F(StorageCommands, StorageStatusReportsTheDiskOfTheRecordingsOrOfTheirNearestAncestor) {
  constexpr std::uint64_t kDisk = 64 * 1024 * 1024;
  testing::SmallFileSystem disk(tree_.path("disk"), kDisk);
  const auto answer = [&](const char* output) {
    auto status = call("storage_status", tree_.path(output).string(), "1");
    EXPECT_TRUE(status) << status.error();
    return status ? *status : Json();
  };

  Json status = answer("disk/not/yet/made");
  EXPECT_EQ(status["freeBytes"], kDisk);
  EXPECT_EQ(status["diskBytes"], kDisk);
  EXPECT_FALSE(std::filesystem::exists(tree_.path("disk/not")));

  tree_.bytes("disk/out/dozuzuz/a.ts", std::string(3 * 4096, 'x'));
  status = answer("disk/out");
  EXPECT_EQ(status.dump(),
            R"({"usedBytes":12288,"limitBytes":1000000000,"recordedSeconds":0.0,"freeBytes":)" +
                std::to_string(kDisk - 3 * 4096) + R"(,"diskBytes":)" + std::to_string(kDisk) +
                "}");
}

TEST_F(StorageCommands, StorageStatusFailuresLeaveTheTrayAlone) {
  auto tray = app_->install_tray_item();
  tree_.file("out/dozuzuz/broken.mp4", 0);
  const struct {
    const char* gigabytes;
    std::string error;
  } cases[] = {
      {"abc", "Recording storage limit must be a whole number of gigabytes"},
      {"0", "Recording storage limit must be at least 1 GB"},
      {"5", "Could not parse recording " + tree_.path("out/dozuzuz/broken.mp4").string() +
                ": no file type box (ftyp)"},
  };
  for (const auto& c : cases) {
    auto status = call("storage_status", tree_.path("out").string(), c.gigabytes);
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error(), c.error);
  }
  EXPECT_TRUE(tray->texts().empty());

  const Json numeric = {{"settings", {{"outputDirectory", "/tmp"}, {"retentionGigabytes", 10}}}};
  auto status = dispatcher_.dispatch_value("storage_status", numeric, *app_, app_->process_state());
  ASSERT_FALSE(status);
  EXPECT_TRUE(status.error().starts_with("invalid args `settings` for command `storage_status`"))
      << status.error();
}

// Only when no folder from the recordings up to the root tells its file system's figures
// does the answer fail; the tray line waits for an answer that succeeds.
TEST_F(StorageCommands, StorageStatusFailsWhenNoFolderAboveTheRecordingsTellsItsDiskSpace) {
  auto tray = app_->install_tray_item();
  tree_.bytes("out/dozuzuz/a.ts", "x");
  CommandResult status;
  testing::run_with_failing_statfs(
      [&] { status = call("storage_status", tree_.path("out/not/yet").string(), "1"); });
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error(), "Could not read free disk space: Input/output error (os error 5)");
  EXPECT_TRUE(tray->texts().empty());
}

TEST_F(StorageCommands, UpdateWhileTheServerIsStoppedStartsNothing) {
  auto result = call("update_storage_manager", tree_.path("out").string(), "10");
  ASSERT_TRUE(result);
  EXPECT_TRUE(result->is_null());
  EXPECT_FALSE(has_manager());
  EXPECT_EQ(app_.use_count(), 1);
}

TEST_F(StorageCommands, UpdateReplacesTheWorkerAndAnInvalidUpdateLeavesNone) {
  pretend_server_runs();
  tree_.file("out/dozuzuz/old.mp4", 3 * kGigabyte, 100);
  tree_.file("out/dozuzuz/new.mp4", 3 * kGigabyte, 200);

  auto result = call("update_storage_manager", tree_.path("out").string(), "5");
  ASSERT_TRUE(result) << result.error();
  EXPECT_TRUE(has_manager());
  ASSERT_TRUE(app_->wait_for_events(1));
  EXPECT_EQ(
      app_->logs()[0].message,
      "Removed 1 old recording chunk(s) (3000000000 bytes) to stay within the storage limit.");

  result = call("update_storage_manager", tree_.path("out").string(), "abc");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Recording storage limit must be a whole number of gigabytes");
  EXPECT_FALSE(has_manager());
  EXPECT_TRUE(worker_ended());
}

TEST_F(StorageCommands, UpdateAnswersUnavailableOnBrokenSlots) {
  pretend_server_runs();
  try {
    auto slot = app_->process_state().storage_manager->lock();
    throw std::runtime_error("break the storage manager slot");
  } catch (const std::runtime_error&) {
  }
  auto result = call("update_storage_manager", tree_.path("out").string(), "5");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Process state is unavailable");
  EXPECT_TRUE(worker_ended());  // the new worker ran its first pass and ended

  try {
    auto slot = app_->process_state().process->lock();
    throw std::runtime_error("break the process slot");
  } catch (const std::runtime_error&) {
  }
  result = call("update_storage_manager", tree_.path("out").string(), "5");
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "Process state is unavailable");
}

}  // namespace
}  // namespace xelvo
