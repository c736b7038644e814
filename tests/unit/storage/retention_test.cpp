/*
 * Checks the pruning of old recordings and the tray line that shows how much is used.
 * enforce_storage_limit deletes from the oldest modification time on until the total fits the
 * limit, goes on if the disk lacks its reserve, and passes over files that a given process holds
 * open for writing. Files from ScratchTree::file are sparse, so limits in gigabytes cost hardly
 * any space; the reserve test writes real bytes on small file systems instead. The last tests
 * cover the line's text, its independence from the locale, and refresh_storage_label with a
 * missing, failing or broken tray slot.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "storage/recordings.hpp"
#include "storage/retention.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"
#include "tests/unit/support/file_holder_process.hpp"
#include "tests/unit/support/recording_app_handle.hpp"
#include "tests/unit/support/small_file_system.hpp"

namespace xelvo {
namespace {

using testing::kGigabyte;
using testing::RecordingAppHandle;
using testing::ScratchTree;

TEST(EnforceStorageLimit, DeletesOldestFirstUntilTheTotalFits) {
  ScratchTree tree;
  const auto dir = tree.path("dozuzuz");
  // This file and the next share their second; 5 against 6 nanoseconds decides which is older.
  const auto oldest = tree.file("dozuzuz/b/seg1.mp4", 4 * kGigabyte, 1000, 5);
  const auto middle = tree.file("dozuzuz/a/seg2.mp4", 4 * kGigabyte, 1000, 6);
  const auto newest = tree.file("dozuzuz/seg3.mp4", 4 * kGigabyte, 2000, 0);

  // 12 GB against 10: one file of 4 GB goes and 8 GB remain. The later call with 1 GB takes both
  // that are left, since 4 GB would still be too much.
  auto removed = enforce_storage_limit(dir, 10 * kGigabyte);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->to_fit_limit, (RemovedRecordings{1, 4 * kGigabyte}));
  EXPECT_FALSE(std::filesystem::exists(oldest));
  EXPECT_TRUE(std::filesystem::exists(middle));
  EXPECT_TRUE(std::filesystem::exists(newest));
  EXPECT_TRUE(std::filesystem::is_directory(tree.path("dozuzuz/b")));

  removed = enforce_storage_limit(dir, 1 * kGigabyte);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->to_fit_limit, (RemovedRecordings{2, 8 * kGigabyte}));
  EXPECT_TRUE(std::filesystem::is_directory(dir));
}

TEST(EnforceStorageLimit, LeavesATotalEqualToTheLimitAndAMissingDirectoryAlone) {
  ScratchTree tree;
  tree.file("dozuzuz/a", 3 * kGigabyte);
  tree.file("dozuzuz/b", 2 * kGigabyte);
  // Deleting starts above the limit, not at it: 3 + 2 GB is exactly 5.
  auto removed = enforce_storage_limit(tree.path("dozuzuz"), 5 * kGigabyte);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->to_fit_limit, (RemovedRecordings{0, 0}));
  EXPECT_TRUE(std::filesystem::exists(tree.path("dozuzuz/a")));

  removed = enforce_storage_limit(tree.path("absent"), 1 * kGigabyte);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->to_fit_limit, (RemovedRecordings{0, 0}));
}

TEST(EnforceStorageLimit, ASingleRecordingAboveTheLimitIsDeleted) {
  ScratchTree tree;
  // One byte too many is enough, and being the last recording earns no exception. No process is
  // given here, so no file counts as being written.
  const auto only = tree.file("dozuzuz/writing.mp4", 2 * kGigabyte + 1);
  auto removed = enforce_storage_limit(tree.path("dozuzuz"), 2 * kGigabyte);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->to_fit_limit, (RemovedRecordings{1, 2 * kGigabyte + 1}));
  EXPECT_FALSE(std::filesystem::exists(only));
}

// The segment being written is skipped wherever it stands in the order, the walk goes on
// with the next oldest, and once its writer has closed it, it is an ordinary recording.
TEST(EnforceStorageLimit, NeverDeletesAFileTheMediaServerHoldsOpenForWriting) {
  ScratchTree tree;
  const auto dir = tree.path("dozuzuz");
  const auto old = tree.file("dozuzuz/a/old.mp4", 1 * kGigabyte, 100);
  const auto writing = tree.file("dozuzuz/b/writing.mp4", 3 * kGigabyte, 300);
  const auto served = tree.file("dozuzuz/served.mp4", 1 * kGigabyte, 150);
  testing::FileHolderProcess server({{writing, O_WRONLY}, {served, O_RDONLY}});

  // Of 5 GB, old (time 100) and served (150) go, which leaves 3 GB. The held file (300) is passed
  // over, so the limit of 2 GB is missed, and kept_while_recording names the file responsible.
  auto result = enforce_storage_limit(dir, 2 * kGigabyte, server.pid());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(result->to_fit_limit, (RemovedRecordings{2, 2 * kGigabyte}));
  EXPECT_EQ(result->kept_while_recording, writing);
  EXPECT_FALSE(std::filesystem::exists(old));
  EXPECT_FALSE(std::filesystem::exists(served)) << "a file open for reading only is no segment";
  EXPECT_TRUE(std::filesystem::exists(writing));

  // Two segments written at once, the older one held: the walk passes it and the newer
  // recordings after it bring the total down, so nothing is reported as kept.
  const auto second = tree.file("dozuzuz/second.mp4", 1 * kGigabyte, 400);
  // 3 + 1 GB against 3: without the second file the total fits exactly. The empty last field says
  // that nothing was deleted for the disk reserve.
  result = enforce_storage_limit(dir, 3 * kGigabyte, server.pid());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (RetentionResult{{1, 1 * kGigabyte}, std::nullopt, {}}));
  EXPECT_FALSE(std::filesystem::exists(second));

  // The holder has let go of its files, so passing the same pid no longer protects the segment.
  server.end();
  result = enforce_storage_limit(dir, 2 * kGigabyte, server.pid());
  ASSERT_TRUE(result) << result.error();
  EXPECT_EQ(*result, (RetentionResult{{1, 3 * kGigabyte}, std::nullopt, {}}));
  EXPECT_FALSE(std::filesystem::exists(writing));
}

// Real bytes on small file systems: the reserve takes the oldest recordings until their
// blocks make up what was missing, and no more; a sparse file gives back only its blocks;
// what the limit asked for is counted there; the segment being written stays.
TEST(EnforceStorageLimit, KeepsADiskReserveWithJustEnoughOfTheOldest) {
  ScratchTree tree;
  constexpr std::uint64_t kChunk = 60'000'000;
  // Written bytes instead of a sparse size, because the reserve depends on blocks that are really
  // free.
  const std::string chunk(kChunk, 'x');
  const auto recording = [&](const std::string& name, std::int64_t time) {
    const auto file = tree.bytes("disk/dozuzuz/" + name, chunk);
    ScratchTree::set_mtime(file, time, 0);
    return file;
  };
  {
    // The enclosing block ends this file system before the next one is made at the same path.
    testing::SmallFileSystem disk(tree.path("disk"), 1'100'000'000);
    // 3 GB on a disk of 1.1 GB has to be sparse, so deleting it serves the limit but frees next to
    // nothing for the reserve.
    const auto sparse = tree.file("disk/dozuzuz/sparse.mp4", 3 * kGigabyte, 100);
    std::vector<std::filesystem::path> chunks;
    for (int i = 0; i < 5; ++i) chunks.push_back(recording(std::to_string(i) + ".mp4", 200 + i));
    // Four chunks make up what is missing, three do not.
    const std::uint64_t missing = kDiskReserveBytes - disk.free_bytes();
    // The file system's own overhead affects free_bytes, so the setup is checked first: only above
    // 180 MB and up to 240 MB missing is a count of four chunks right.
    ASSERT_GT(missing, 3 * kChunk);
    ASSERT_LE(missing, 4 * kChunk);

    // 3 GB + 5 * 60 MB is 3.3 GB against 3.2 GB, so the limit takes the sparse file alone. The
    // reserve then takes chunks 0 to 3, 240 MB, and the newest stays.
    auto result = enforce_storage_limit(tree.path("disk/dozuzuz"), 3 * kGigabyte + 200'000'000);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->to_fit_limit, (RemovedRecordings{1, 3 * kGigabyte}));
    EXPECT_EQ(result->for_disk_reserve, (RemovedRecordings{4, 4 * kChunk}));
    EXPECT_EQ(result->kept_while_recording, std::nullopt);
    EXPECT_FALSE(std::filesystem::exists(sparse));
    for (int i = 0; i < 4; ++i) EXPECT_FALSE(std::filesystem::exists(chunks[i])) << i;
    EXPECT_TRUE(std::filesystem::exists(chunks[4]));
    EXPECT_GE(disk.free_bytes(), kDiskReserveBytes);

    result = enforce_storage_limit(tree.path("disk/dozuzuz"), kGigabyte);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, RetentionResult{}) << "enough free: nothing more goes";
  }
  {
    testing::SmallFileSystem disk(tree.path("disk"), 300'000'000);
    const auto old = recording("old.mp4", 100);
    const auto writing = recording("writing.mp4", 200);
    testing::FileHolderProcess server({{writing, O_WRONLY}});
    // The two files make 120 MB, far below the limit, so old.mp4 can only go for the reserve.
    // kept_while_recording stays empty although the held file was spared: the limit itself is met.
    auto result = enforce_storage_limit(tree.path("disk/dozuzuz"), kGigabyte, server.pid());
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(*result, (RetentionResult{{}, std::nullopt, {1, kChunk}}));
    EXPECT_FALSE(std::filesystem::exists(old));
    EXPECT_TRUE(std::filesystem::exists(writing));
  }
}

TEST(EnforceStorageLimit, EqualTimesAreDeletedInDiscoveryOrder) {
  ScratchTree tree;
  const auto dir = tree.path("dozuzuz");
  for (const char* name : {"p", "q", "r", "s"}) {
    tree.file(std::string("dozuzuz/") + name, 2 * kGigabyte, 5000, 0);
  }
  // Directories are listed in no fixed order, so the test asks for the order instead of assuming
  // p, q, r, s. With 8 GB against 5, two files go: 6 GB is still too much, 4 GB fits.
  auto order = collect_recordings(dir);
  ASSERT_TRUE(order);

  auto removed = enforce_storage_limit(dir, 5 * kGigabyte);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->to_fit_limit.count, 2u);
  EXPECT_FALSE(std::filesystem::exists((*order)[0].path));
  EXPECT_FALSE(std::filesystem::exists((*order)[1].path));
  EXPECT_TRUE(std::filesystem::exists((*order)[2].path));
  EXPECT_TRUE(std::filesystem::exists((*order)[3].path));
}

// Times are given after the scan has shown the discovery order, so that the older file is
// always the one discovered later: only the sort can put it first.
TEST(EnforceStorageLimit, OldestBySecondsThenNanosecondsWhateverTheDiscoveryOrder) {
  ScratchTree tree;
  const auto dir = tree.path("dozuzuz");
  for (const char* name : {"a", "b", "c", "d", "e"})
    tree.file("dozuzuz/" + std::string(name), kGigabyte);
  auto found = collect_recordings(dir);
  ASSERT_TRUE(found);
  // Discovery order 0..4 against the times: the deletion order is 4, 3, 2, 1, 0.
  const std::pair<std::int64_t, long> times[] = {
      {3000, 0}, {2000, 999'999'999}, {2000, 1}, {1000, 999'999'999}, {1000, 0}};
  // Files 1 and 2 share second 2000, files 3 and 4 second 1000, which leaves the nanoseconds to
  // decide within each pair.
  for (std::size_t i = 0; i < 5; ++i) {
    ScratchTree::set_mtime((*found)[i].path, times[i].first, times[i].second);
  }
  // Each round lowers the limit by one file's size, so exactly one deletion is due. After two
  // rounds the limit is 3 GB and files 0, 1 and 2 remain, those with i < 5 - 2.
  for (std::size_t deleted = 1; deleted <= 5; ++deleted) {
    auto removed = enforce_storage_limit(dir, (5 - deleted) * kGigabyte);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(removed->to_fit_limit.count, 1u);
    for (std::size_t i = 0; i < 5; ++i) {
      EXPECT_EQ(std::filesystem::exists((*found)[i].path), i < 5 - deleted)
          << "after " << deleted << " deletions, file " << i;
    }
  }
}

TEST(EnforceStorageLimit, ManyEqualTimesKeepTheirDiscoveryOrder) {
  ScratchTree tree;
  const auto dir = tree.path("dozuzuz");
  constexpr std::size_t kFiles = 40;  // beyond the 16 that an unstable sort orders by insertion
  for (std::size_t i = 0; i < kFiles; ++i) {
    tree.file("dozuzuz/" + std::to_string(i), kGigabyte, 5000, 0);
  }
  tree.file("dozuzuz/older", kGigabyte, 4000, 0);
  auto found = collect_recordings(dir);
  ASSERT_TRUE(found);
  // 41 files of 1 GB against a limit of 20 GB: 21 go, the older one and the first 20 of the equal
  // ones.
  auto removed = enforce_storage_limit(dir, (kFiles + 1 - 21) * kGigabyte);
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->to_fit_limit.count, 21u);
  std::size_t equal_seen = 0;
  for (const Recording& recording : *found) {
    // The older file may turn up anywhere in the discovery order, so it is kept out of the count
    // of equal ones.
    if (recording.path.filename() == "older") {
      EXPECT_FALSE(std::filesystem::exists(recording.path));
      continue;
    }
    EXPECT_EQ(std::filesystem::exists(recording.path), equal_seen >= 20) << recording.path;
    ++equal_seen;
  }
}

TEST(EnforceStorageLimit, NeverTouchesWhatALinkInsideTheTreePointsTo) {
  ScratchTree tree;
  // With time 1 and 40 GB, the files outside would be the first to go if the links were followed.
  const auto outside = tree.file("outside/big.mp4", 40 * kGigabyte, 1);
  tree.file("outside/dir/old.mp4", 40 * kGigabyte, 1);
  tree.file("real/dozuzuz/recent.mp4", 2 * kGigabyte, 9000);
  std::filesystem::create_directories(tree.path("out"));
  // The recordings directory itself is a link: it is listed and pruned through it.
  std::filesystem::create_directory_symlink(tree.path("real/dozuzuz"), tree.path("out/dozuzuz"));
  std::filesystem::create_symlink(outside, tree.path("real/dozuzuz/link.mp4"));
  std::filesystem::create_directory_symlink(tree.path("outside/dir"),
                                            tree.path("real/dozuzuz/linkdir"));

  auto removed = enforce_storage_limit(tree.path("out/dozuzuz"), 1 * kGigabyte);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->to_fit_limit, (RemovedRecordings{1, 2 * kGigabyte}));
  EXPECT_TRUE(std::filesystem::exists(outside));
  EXPECT_TRUE(std::filesystem::exists(tree.path("outside/dir/old.mp4")));
  EXPECT_TRUE(std::filesystem::is_symlink(tree.path("real/dozuzuz/link.mp4")));
  EXPECT_FALSE(std::filesystem::exists(tree.path("real/dozuzuz/recent.mp4")));
}

// Sets or clears the immutable attribute, which stops even root from unlinking a file.
bool set_immutable(const std::filesystem::path& file, bool immutable) {
  // Opening for reading is enough for these ioctls. The flags are read first so that only the
  // immutable bit changes and the others survive. The result is false if the file cannot be opened
  // or its flags cannot be read or set, as on a file system without them.
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool done = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (done) {
    flags = immutable ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    done = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return done;
}

TEST(EnforceStorageLimit, ReportsTheFileItCouldNotRemove) {
  ScratchTree tree;
  const auto old = tree.file("dozuzuz/old.mp4", 3 * kGigabyte, 1);
  const auto newer = tree.file("dozuzuz/new.mp4", 3 * kGigabyte, 2);
  std::string cause;
  if (::geteuid() == 0) {
    // Root ignores a read-only directory; the immutable attribute holds it back.
    if (!set_immutable(old, true)) GTEST_SKIP() << "no immutable attribute on this file system";
    cause = "Operation not permitted (os error 1)";
  } else {
    // Read and execute permission still let the directory be listed, but unlinking a file needs
    // write permission on it.
    std::filesystem::permissions(tree.path("dozuzuz"), std::filesystem::perms::owner_read |
                                                           std::filesystem::perms::owner_exec);
    cause = "Permission denied (os error 13)";
  }
  auto removed = enforce_storage_limit(tree.path("dozuzuz"), 4 * kGigabyte);
  // Cleared before an assertion can leave the test, because an immutable file could not be removed
  // with the scratch tree.
  set_immutable(old, false);
  ASSERT_FALSE(removed);
  EXPECT_EQ(removed.error(), "Could not remove old recording " + old.string() + ": " + cause);
  // Deleting the newer file would also have met the limit, 3 GB against 4, but the failure ends
  // the pass instead.
  EXPECT_TRUE(std::filesystem::exists(newer));
}

TEST(StorageLineText, FormatsUsedLimitAndCappedPercent) {
  const struct {
    std::uint64_t used;
    std::uint64_t limit;
    const char* text;
  } cases[] = {
      {1'234'567'890, 10 * kGigabyte, "Storage: 1.2/10.0 GB (12%)"},
      {8 * kGigabyte, 10 * kGigabyte, "Storage: 8.0/10.0 GB (80%)"},
      {0, 5 * kGigabyte, "Storage: 0.0/5.0 GB (0%)"},
      {25 * kGigabyte, 10 * kGigabyte, "Storage: 25.0/10.0 GB (100%)"},
      {3 * kGigabyte, 0, "Storage: 3.0/0.0 GB (0%)"},
  };
  // 12.3 percent shows as 12, 250 percent is capped at 100, and a limit of 0 gives 0 percent where
  // a plain division would have no result.
  for (const auto& c : cases) EXPECT_EQ(storage_line_text(c.used, c.limit), c.text);
}

// A German desktop's number locale, made for this test with localedef (Debian ships the
// locale's source but generates only the locales the admin chose), and put in force the
// way GTK does at start-up.
class CommaDecimalLocale {
 public:
  // LOCPATH has to point at the new directory before setlocale looks the name up. Whether it
  // worked is judged by setlocale alone, not by localedef's exit status.
  CommaDecimalLocale() {
    const std::string locale = (tree_.path("") / "xelvo_comma").string();
    const std::string command = "localedef -i de_DE -f ISO-8859-1 '" + locale + "' 2>&1";
    std::system(command.c_str());
    ::setenv("LOCPATH", tree_.path("").c_str(), 1);
    active_ = std::setlocale(LC_ALL, "xelvo_comma") != nullptr;
  }
  // The locale and LOCPATH belong to the whole process, so they are put back for the tests that
  // run later. The directory in tree_ is destroyed only after this body.
  ~CommaDecimalLocale() {
    std::setlocale(LC_ALL, "C");
    ::unsetenv("LOCPATH");
  }
  // A copy's destructor would reset the process-wide locale while the original still counts on it.
  CommaDecimalLocale(const CommaDecimalLocale&) = delete;
  CommaDecimalLocale& operator=(const CommaDecimalLocale&) = delete;

  bool active() const { return active_; }

 private:
  ScratchTree tree_;
  bool active_ = false;
};

TEST(StorageLineText, IgnoresTheUserNumberLocale) {
  CommaDecimalLocale german;
  ASSERT_TRUE(german.active()) << "the comma-decimal locale could not be made";
  char sample[8];
  // Proves that printf really follows the locale now; otherwise the checks below could pass
  // without any comma locale in force.
  std::snprintf(sample, sizeof sample, "%.1f", 1.5);
  ASSERT_STREQ(sample, "1,5");

  EXPECT_EQ(storage_line_text(1'234'567'890, 10 * kGigabyte), "Storage: 1.2/10.0 GB (12%)");
  EXPECT_EQ(storage_line_text(25 * kGigabyte, 10 * kGigabyte), "Storage: 25.0/10.0 GB (100%)");
}

class ThrowingTrayItem : public TrayItem {
 public:
  void set_text(const std::string&) override { throw std::runtime_error("no menu"); }
};

TEST(RefreshStorageLabel, SetsTheTrayLineFromAFreshScan) {
  ScratchTree tree;
  tree.file("dozuzuz/a", 1'234'567'890);
  auto app = RecordingAppHandle::create();
  refresh_storage_label(*app, tree.path("dozuzuz"), 10 * kGigabyte);  // no tray item yet

  auto item = app->install_tray_item();
  refresh_storage_label(*app, tree.path("dozuzuz"), 10 * kGigabyte);
  // One text only: the call made before the item existed left nothing to be delivered later.
  EXPECT_EQ(item->texts(), (std::vector<std::string>{"Storage: 1.2/10.0 GB (12%)"}));

  // A missing directory leaves the line as it was and does not write 0.0 GB.
  refresh_storage_label(*app, tree.path("absent"), 10 * kGigabyte);
  EXPECT_EQ(item->texts().size(), 1u);
  EXPECT_TRUE(app->events().empty());
}

TEST(RefreshStorageLabel, IgnoresAFailingTrayItemAndABrokenSlot) {
  ScratchTree tree;
  tree.file("dozuzuz/a", 1);
  auto app = RecordingAppHandle::create();
  {
    // The inner scope gives the lock back before the refresh needs the slot.
    auto slot = app->process_state().tray_item->lock();
    ASSERT_TRUE(slot);
    slot->value() = std::make_shared<ThrowingTrayItem>();
  }
  refresh_storage_label(*app, tree.path("dozuzuz"), kGigabyte);
  // An exception that unwinds past a held guard breaks the slot, as the code below does on
  // purpose. The one from set_text must therefore have been caught earlier.
  EXPECT_FALSE(app->process_state().tray_item->is_broken());

  try {
    auto slot = app->process_state().tray_item->lock();
    throw std::runtime_error("break the slot");
  } catch (const std::runtime_error&) {
  }
  ASSERT_TRUE(app->process_state().tray_item->is_broken());
  // Nothing is asserted after this call: returning without an exception is the check.
  refresh_storage_label(*app, tree.path("dozuzuz"), kGigabyte);
}

}  // namespace
}  // namespace xelvo
