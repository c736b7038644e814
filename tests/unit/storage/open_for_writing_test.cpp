/*
 * Checks how the program finds out which files the media server has open for writing. A real
 * helper process holds scratch files in different open modes, and its id is either passed directly
 * or placed in the process slot of a ProcessState, as if it were the server. Files are matched by
 * device and inode, not by path. The slot is locked for each change and must be released before
 * the functions under test are called.
 */
#include "storage/open_for_writing.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "core/process_state.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"
#include "tests/unit/support/broken_slot.hpp"
#include "tests/unit/support/file_holder_process.hpp"

namespace xelvo {
namespace {

using testing::FileHolderProcess;
using testing::ScratchTree;

// Uses lstat, so a symbolic link would give its own identity and not its target's. If the call
// fails, the expectation is recorded and zeros are returned.
OpenFile open_file(const std::filesystem::path& file) {
  struct stat status {};
  EXPECT_EQ(::lstat(file.c_str(), &status), 0) << file;
  return OpenFile{status.st_dev, status.st_ino};
}

// The lock ends with this function, so a following query can take it. The record has no wait
// status, which marks the child as still running.
void hold_in_slot(ProcessState& state, pid_t pid) {
  auto slot = state.process->lock();
  ASSERT_TRUE(slot);
  slot->value() = ChildRecord{pid, UniqueFd(), std::nullopt};
}

TEST(FilesOpenForWriting, WriteModesCountReadingDoesNotAndAGoneProcessHoldsNothing) {
  ScratchTree tree;
  const auto written = tree.file("dozuzuz/written.mp4", 10);
  const auto updated = tree.file("dozuzuz/updated.mp4", 10);
  const auto read = tree.file("dozuzuz/read.mp4", 10);
  const auto renamed = tree.file("dozuzuz/renamed.mp4", 10);
  FileHolderProcess holder(
      {{written, O_WRONLY}, {updated, O_RDWR}, {read, O_RDONLY}, {renamed, O_WRONLY | O_APPEND}});
  // The same file under a new name is still the one held.
  const auto moved = tree.path("dozuzuz/moved.mp4");
  // A rename keeps the inode, so the identity taken from the new path must equal that of the
  // descriptor opened under the old one.
  std::filesystem::rename(renamed, moved);

  auto files = files_open_for_writing(holder.pid());
  ASSERT_TRUE(files) << files.error();
  EXPECT_EQ(*files,
            (FilesOpenForWriting{open_file(written), open_file(updated), open_file(moved)}));

  // A process that has ended gives an empty list and not an error, so callers need no special case
  // for a server that stops between two steps.
  holder.end();
  files = files_open_for_writing(holder.pid());
  ASSERT_TRUE(files) << files.error();
  EXPECT_TRUE(files->empty());
}

TEST(HeldOpenByMediaServer, AsksTheChildInTheProcessSlotWhileItRuns) {
  ScratchTree tree;
  const auto segment = tree.file("dozuzuz/segment.mp4", 10);
  const auto closed = tree.file("dozuzuz/closed.mp4", 10);
  ProcessState state;
  EXPECT_EQ(media_server_pid(state), std::nullopt);
  EXPECT_EQ(held_open_by_media_server(state, segment), false) << "no server, nothing held";

  FileHolderProcess holder({{segment, O_WRONLY}});
  hold_in_slot(state, holder.pid());
  EXPECT_EQ(media_server_pid(state), holder.pid());
  EXPECT_EQ(held_open_by_media_server(state, segment), true);
  EXPECT_EQ(held_open_by_media_server(state, closed), false);
  // A file that cannot be inspected gives an error rather than false, so "not held" is never
  // reported for a file that was not looked at.
  EXPECT_EQ(held_open_by_media_server(state, tree.path("dozuzuz/absent.mp4")).error(),
            "Could not inspect " + tree.path("dozuzuz/absent.mp4").string() +
                ": No such file or directory (os error 2)");

  {
    // A reaped child's id may be someone else's by now.
    auto slot = state.process->lock();
    ASSERT_TRUE(slot);
    slot->value()->wait_status = 0;
  }
  // The helper still runs and still has the segment open; only the wait status set above makes the
  // answers change.
  EXPECT_EQ(media_server_pid(state), std::nullopt);
  EXPECT_EQ(held_open_by_media_server(state, segment), false);

  // A running child is put back first, so the missing id below comes from the broken slot and not
  // from the earlier wait status.
  hold_in_slot(state, holder.pid());
  testing::break_slot(*state.process);
  EXPECT_EQ(media_server_pid(state), std::nullopt);
}

}  // namespace
}  // namespace xelvo
