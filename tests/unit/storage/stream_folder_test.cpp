// A link planted where the stream's recordings folder belongs: listing, storage status,
// retention and deletion refuse it unless both it and the folder it leads to are the user's.
#include "storage/stream_folder.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>

#include "core/dispatcher.hpp"
#include "storage/commands.hpp"
#include "storage/recording_commands.hpp"
#include "storage/recording_file.hpp"
#include "storage/recordings.hpp"
#include "storage/retention.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo {
namespace {

using testing::kGigabyte;
using testing::RecordingAppHandle;
using testing::ScratchTree;

// Another account's id; the tests run as root, which may give files away.
constexpr uid_t kOtherUser = 65534;
constexpr const char* kSegment = "2024-01-15_08-00-00-000000.mp4";

// The error, or an empty one for a success.
template <class T, class E>
E error_of(const std::expected<T, E>& result) {
  return result ? E{} : result.error();
}

void give_away(const std::filesystem::path& path) {
  ASSERT_EQ(::lchown(path.c_str(), kOtherUser, kOtherUser), 0)
      << path << ": giving files away needs root";
}

TEST(StreamFolder, ALinkIsFollowedOnlyWhenItAndItsFolderAreTheUsers) {
  struct Case {
    std::string what;
    bool link_is_mine;
    bool target_is_mine;
  };
  const std::vector<Case> refused = {
      {"another user's link to the user's documents", false, true},
      {"the user's link to another user's folder", true, false},
      {"another user's link to another user's folder", false, false},
  };
  for (const Case& c : refused) {
    SCOPED_TRACE(c.what);
    ScratchTree tree;
    tree.file(std::string("home/Documents/") + kSegment, 3 * kGigabyte, 1'000);
    tree.file("home/Documents/taxes.pdf", 2 * kGigabyte, 2'000);
    std::filesystem::create_directories(tree.path("out"));
    const std::filesystem::path stream = tree.path("out/dozuzuz");
    std::filesystem::create_directory_symlink(tree.path("home/Documents"), stream);
    if (!c.link_is_mine) give_away(stream);
    if (!c.target_is_mine) give_away(tree.path("home/Documents"));
    const std::string refusal =
        stream.string() +
        " is a link that another user made or that leads to another user's folder";

    EXPECT_EQ(error_of(open_stream_folder(stream)), EPERM);
    EXPECT_EQ(error_of(collect_recordings(stream)), refusal);
    EXPECT_EQ(error_of(enforce_storage_limit(stream, 0)),
              "Could not inspect recordings: " + refusal);
    EXPECT_EQ(remove_recording(stream, stream / kSegment, {}).error, EPERM);
    EXPECT_EQ(error_of(open_recording_file(stream, kSegment)),
              "Could not open " + stream.string() + ": " + refusal);

    Dispatcher commands;
    register_storage_commands(commands);
    register_recording_commands(commands);
    auto app = RecordingAppHandle::create();
    const Json settings = {{"outputDirectory", tree.path("out").string()},
                           {"retentionGigabytes", "1"}};
    EXPECT_EQ(commands.dispatch_value("storage_status", {{"settings", settings}}, *app,
                                      app->process_state()),
              CommandResult(std::unexpected("Could not inspect recordings: " + refusal)));
    EXPECT_EQ(
        commands.dispatch_value("delete_recording", {{"settings", settings}, {"name", kSegment}},
                                *app, app->process_state()),
        CommandResult(std::unexpected("Could not inspect recordings: " + refusal)));

    EXPECT_TRUE(std::filesystem::exists(tree.path("home/Documents") / kSegment));
    EXPECT_TRUE(std::filesystem::exists(tree.path("home/Documents/taxes.pdf")));
  }

  // The user's own link to a folder of the user's own is the user's choice of place.
  ScratchTree tree;
  tree.file(std::string("disk/recordings/") + kSegment, 3 * kGigabyte, 1'000);
  std::filesystem::create_directories(tree.path("out"));
  const std::filesystem::path stream = tree.path("out/dozuzuz");
  std::filesystem::create_directory_symlink(tree.path("disk/recordings"), stream);
  EXPECT_TRUE(open_stream_folder(stream));
  auto removed = enforce_storage_limit(stream, 1 * kGigabyte);
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(removed->to_fit_limit.count, 1u);
  EXPECT_FALSE(std::filesystem::exists(tree.path("disk/recordings") / kSegment));
}

TEST(StreamFolder, AFolderOrItsAbsenceIsReportedAsTheSystemSaysIt) {
  ScratchTree tree;
  std::filesystem::create_directories(tree.path("out/dozuzuz"));
  tree.file("out/file", 1);
  EXPECT_TRUE(open_stream_folder(tree.path("out/dozuzuz")));
  EXPECT_EQ(error_of(open_stream_folder(tree.path("out/absent"))), ENOENT);
  EXPECT_EQ(error_of(open_stream_folder(tree.path("out/file"))), ENOTDIR);
  std::filesystem::create_symlink(tree.path("out/file"), tree.path("out/link-to-file"));
  EXPECT_EQ(error_of(open_stream_folder(tree.path("out/link-to-file"))), ENOTDIR);
}

}  // namespace
}  // namespace xelvo
