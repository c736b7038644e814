/*
 * Runs the recording commands through the dispatcher against a scratch directory tree and checks
 * their JSON answers, their messages and the files left on disk. The fixture writes small MP4
 * files whose names carry the start time and whose movie header carries the length; from these the
 * commands form sessions. For a running server, the test puts its own process id and an output
 * directory into the shared state and opens files itself. The expected local times depend on the
 * Central European zone set by the base fixture.
 */
#include "storage/recording_commands.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "common/unique_fd.hpp"
#include "core/dispatcher.hpp"
#include "tests/unit/storage/central_european_time.hpp"
#include "tests/unit/storage/mp4_box_builder.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo {
namespace {

using testing::RecordingAppHandle;
using testing::ScratchTree;
using namespace testing::mp4;

// A timescale of 1000 makes one unit a millisecond. The fields have a fixed width, so the file has
// the same size for any length.
Bytes movie_of_milliseconds(std::uint32_t milliseconds) {
  return ftyp() + box("moov", mvhd(1000, milliseconds) + trak(1, 90000));
}

// Two sessions in out/dozuzuz: 08:00:00 for 10 s then 08:00:10.5 for 4 s, and 09:00:00 for
// 2 s alone.
class RecordingCommands : public testing::CentralEuropeanTime {
 protected:
  // The first file ends at 08:00:10 and the second starts at 08:00:10.5; a gap of half a second
  // still makes one session. The third starts almost an hour later and forms its own.
  RecordingCommands() {
    register_recording_commands(dispatcher_);
    tree_.bytes("out/dozuzuz/2024-01-15_08-00-00-000000.mp4", movie_of_milliseconds(10'000));
    tree_.bytes("out/dozuzuz/2024-01-15_08-00-10-500000.mp4", movie_of_milliseconds(4'000));
    tree_.bytes("out/dozuzuz/2024-01-15_09-00-00-000000.mp4", movie_of_milliseconds(2'000));
  }

  // Calls a command the way the view would, with settings in the arguments. An empty `directory`
  // means the tree's "out"; the commands then look in its dozuzuz subdirectory.
  CommandResult call(const char* name, Json extra = Json::object(),
                     const std::string& directory = "") {
    Json args = {{"settings",
                  {{"outputDirectory", directory.empty() ? tree_.path("out").string() : directory},
                   {"retentionGigabytes", "10"}}}};
    // Copied last, so an entry in `extra` replaces a default of the same name.
    for (auto& [key, value] : extra.items()) args[key] = value;
    return dispatcher_.dispatch_value(name, args, *app_, app_->process_state());
  }

  // This test process stands in for the media server: what it holds open for writing is
  // what the server writes.
  void pretend_server_runs(const std::string& output_directory) {
    {
      // Inner braces release the process slot before the settings are locked, so this helper never
      // holds both locks.
      auto process = app_->process_state().process->lock();
      ASSERT_TRUE(process);
      process->value().emplace().pid = ::getpid();
    }
    auto active = app_->process_state().settings_in_force->lock();
    ASSERT_TRUE(active);
    active->value().emplace().outputDirectory = output_directory;
  }

  std::size_t mp4_files_left() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator(tree_.path("out/dozuzuz"))) {
      // Adds 0 or 1 per entry. Symbolic links ending in .mp4 count too, which matters where a test
      // adds one.
      count += entry.path().extension() == ".mp4";
    }
    return count;
  }

  Dispatcher dispatcher_;
  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::create();
  ScratchTree tree_;
  // Any length would do here, since the size does not depend on it.
  const std::uint64_t movie_bytes_ = movie_of_milliseconds(1).size();
};

TEST_F(RecordingCommands, ListGivesSessionsNewestFirstAndRemembersTheDirectory) {
  auto listed = call("list_recordings");
  ASSERT_TRUE(listed) << listed.error();
  const Json& sessions = (*listed)["sessions"];
  ASSERT_EQ(sessions.size(), 2u);
  EXPECT_EQ(sessions[0]["start"], "2024-01-15T09:00:00+01:00");
  EXPECT_EQ(sessions[0]["duration"], 2.0);
  EXPECT_EQ(sessions[1]["start"], "2024-01-15T08:00:00+01:00");
  // 08:00 in the +01:00 zone is 07:00 UTC, which is 1705302000 seconds after the epoch.
  EXPECT_EQ(sessions[1]["startMs"], 1'705'302'000'000);
  // 10 + 4 s of material: the half second between the files is not counted, though it does show in
  // the second segment's offset of 10.5.
  EXPECT_EQ(sessions[1]["duration"], 14.0);
  EXPECT_EQ(sessions[1]["bytes"], 2 * movie_bytes_);
  EXPECT_EQ(sessions[1]["recording"], false);
  // Compared as text, so a whole number in place of 10.0 would also be noticed.
  EXPECT_EQ(sessions[1]["segments"].dump(),
            Json::array({{{"name", "2024-01-15_08-00-00-000000.mp4"},
                          {"offset", 0.0},
                          {"duration", 10.0},
                          {"bytes", movie_bytes_},
                          {"recording", false}},
                         {{"name", "2024-01-15_08-00-10-500000.mp4"},
                          {"offset", 10.5},
                          {"duration", 4.0},
                          {"bytes", movie_bytes_},
                          {"recording", false}}})
                .dump());
  auto remembered = app_->process_state().listed_recordings_directory.lock();
  ASSERT_TRUE(remembered);
  EXPECT_EQ(remembered->value(), tree_.path("out/dozuzuz"));
}

TEST_F(RecordingCommands, ARunningServersDirectoryWinsAndItsSegmentInProgressIsKept) {
  tree_.bytes("live/dozuzuz/2024-01-15_10-00-00-000000.mp4", movie_of_milliseconds(3'000));
  // Only an ftyp and no movie box, like a segment just begun; its length cannot be measured.
  const auto writing = tree_.bytes("live/dozuzuz/2024-01-15_10-00-03-000000.mp4", ftyp());
  // The arguments still name "out", so finding the "live" files proves that the running server's
  // settings come first.
  pretend_server_runs(tree_.path("live").string());
  UniqueFd held(::open(writing.c_str(), O_WRONLY | O_CLOEXEC));
  ASSERT_TRUE(held);

  auto listed = call("list_recordings");
  ASSERT_TRUE(listed) << listed.error();
  // The first file lasts 3 s and the second starts 3 s after it, so both belong to one session.
  ASSERT_EQ((*listed)["sessions"].size(), 1u);
  const Json& session = (*listed)["sessions"][0];
  EXPECT_EQ(session["recording"], true);
  EXPECT_EQ(session["segments"][1]["recording"], true);
  // The segment being written adds no length of its own, and its missing movie box does not make
  // the listing fail.
  EXPECT_EQ(session["duration"], 3.0);

  // Names the finished first segment, yet the whole session is refused because a later segment is
  // still open.
  auto refused = call("delete_recording", {{"name", "2024-01-15_10-00-00-000000.mp4"}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(),
            "This recording is still being written; it can be deleted once it has ended.");
  EXPECT_TRUE(std::filesystem::exists(writing));
  EXPECT_TRUE(std::filesystem::exists(tree_.path("live/dozuzuz/2024-01-15_10-00-00-000000.mp4")));

  // Opened for reading only, the same file is a finished segment that cannot be measured.
  held.reset();
  UniqueFd read_only(::open(writing.c_str(), O_RDONLY | O_CLOEXEC));
  EXPECT_FALSE(call("list_recordings"));
}

TEST_F(RecordingCommands, DeleteRemovesExactlyTheSessionsFiles) {
  tree_.file("out/dozuzuz/notes.txt", 5);
  // A session is named by its first segment, and deleting it takes the second file along: 2 files
  // and twice the size of one movie.
  auto deleted = call("delete_recording", {{"name", "2024-01-15_08-00-00-000000.mp4"}});
  ASSERT_TRUE(deleted) << deleted.error();
  EXPECT_EQ(
      deleted->dump(),
      Json({{"start", "2024-01-15T08:00:00+01:00"}, {"files", 2}, {"bytes", 2 * movie_bytes_}})
          .dump());
  // Three files were there and two are gone; the one left is the 09:00 session.
  EXPECT_EQ(mp4_files_left(), 1u);
  EXPECT_TRUE(std::filesystem::exists(tree_.path("out/dozuzuz/2024-01-15_09-00-00-000000.mp4")));
  EXPECT_TRUE(std::filesystem::exists(tree_.path("out/dozuzuz/notes.txt")));
}

TEST_F(RecordingCommands, DeleteRefusesWhatIsNotTheFirstSegmentOfASession) {
  tree_.bytes("elsewhere/2024-01-15_11-00-00-000000.mp4", movie_of_milliseconds(1'000));
  std::filesystem::create_symlink(tree_.path("elsewhere/2024-01-15_11-00-00-000000.mp4"),
                                  tree_.path("out/dozuzuz/2024-01-15_11-00-00-000000.mp4"));
  // 252 + 4 = 256 characters, one more than the 255 bytes Linux allows in a file name.
  const std::string too_long = std::string(252, 'a') + ".mp4";
  // Two kinds of refusal: text that cannot be a recording's file name is quoted back, while a
  // well-formed name that starts no session is reported as no longer there.
  const struct {
    std::string name;
    std::string error;
  } cases[] = {
      {"../dozuzuz/2024-01-15_08-00-00-000000.mp4",
       "\"../dozuzuz/2024-01-15_08-00-00-000000.mp4\" is not the name of a recording"},
      {"", "\"\" is not the name of a recording"},
      {"..", "\"..\" is not the name of a recording"},
      {"notes.txt", "\"notes.txt\" is not the name of a recording"},
      {too_long, "\"" + too_long + "\" is not the name of a recording"},
      // The second segment of a session does not name it.
      {"2024-01-15_08-00-10-500000.mp4",
       "The recording 2024-01-15_08-00-10-500000.mp4 is no longer there."},
      // A link is not a recording, wherever it points.
      {"2024-01-15_11-00-00-000000.mp4",
       "The recording 2024-01-15_11-00-00-000000.mp4 is no longer there."},
  };
  for (const auto& c : cases) {
    auto refused = call("delete_recording", {{"name", c.name}});
    ASSERT_FALSE(refused) << c.name;
    EXPECT_EQ(refused.error(), c.error);
  }
  // The three files of the fixture plus the link, so none of the refused calls removed anything.
  // The link's target is checked separately below.
  EXPECT_EQ(mp4_files_left(), 4u);
  EXPECT_TRUE(std::filesystem::exists(tree_.path("elsewhere/2024-01-15_11-00-00-000000.mp4")));
}

TEST_F(RecordingCommands, OpenFolderShowsTheCurrentDirectoryOrSaysWhyNot) {
  ASSERT_TRUE(call("open_recordings_folder"));
  EXPECT_EQ(app_->opened_directories(),
            std::vector<std::filesystem::path>{tree_.path("out/dozuzuz")});

  // The directory does not exist, so the command must say so itself; the message names the dozuzuz
  // subdirectory and not the configured folder.
  auto missing = call("open_recordings_folder", Json::object(), tree_.path("none").string());
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(),
            "There are no recordings in " + tree_.path("none/dozuzuz").string() + " yet.");

  // From here on the app handle reports this error, and the command has to pass its text on
  // unchanged.
  app_->open_directory_error = "No file manager";
  auto failed = call("open_recordings_folder");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "No file manager");
}

}  // namespace
}  // namespace xelvo
