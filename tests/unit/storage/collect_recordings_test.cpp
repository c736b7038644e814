/*
 * Checks how a recordings directory is scanned, whether it counts as existing, and which file
 * names count as MP4. The file system tests each build their own scratch tree, run the function on
 * it and compare paths, sizes, times or error texts. Listing order is left to the file system, so
 * the checks either sort the paths first or look only at which ones are neighbours.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "storage/recordings.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"

namespace xelvo {
namespace {

using testing::kGigabyte;
using testing::ScratchTree;

// Works on the path text alone, so links are not resolved, and keeps the order of the listing,
// which the adjacency test relies on.
std::vector<std::string> relative_paths(const std::vector<Recording>& recordings,
                                        const std::filesystem::path& base) {
  std::vector<std::string> paths;
  for (const Recording& recording : recordings) {
    paths.push_back(recording.path.lexically_relative(base).string());
  }
  return paths;
}

TEST(CollectRecordings, FindsRegularFilesAtAnyDepthAndSkipsLinksAndOtherKinds) {
  ScratchTree tree;
  const auto dir = tree.path("out/dozuzuz");
  tree.file("out/dozuzuz/a.mp4", 10);
  tree.file("out/dozuzuz/2026/01/deep.ts", 5'000'000);
  tree.file("out/dozuzuz/.part", 7);
  // Lies outside the scanned directory and is reachable only through a link, so following that
  // link would add a fourth path to the result.
  const auto outside = tree.file("elsewhere/huge.mp4", 50 * kGigabyte);
  std::filesystem::create_directories(tree.path("elsewhere/dir"));
  tree.file("elsewhere/dir/inner.mp4", 3);
  std::filesystem::create_symlink(outside, dir / "link-to-file.mp4");
  std::filesystem::create_directory_symlink(tree.path("elsewhere/dir"), dir / "link-to-dir");
  // A pipe is neither a regular file nor a directory, and opening one to read would normally block
  // until a writer came.
  ASSERT_EQ(::mkfifo((dir / "pipe").c_str(), 0600), 0);

  auto found = collect_recordings(dir);
  ASSERT_TRUE(found) << found.error();
  auto paths = relative_paths(*found, dir);
  // Bytewise order puts '.' before '2' before 'a', which gives the expected list below.
  std::sort(paths.begin(), paths.end());
  EXPECT_EQ(paths, (std::vector<std::string>{".part", "2026/01/deep.ts", "a.mp4"}));
  for (const Recording& recording : *found) {
    // Searching backwards from position 0 can match only there, so this is a prefix test: 0 means
    // the path starts with the directory as it was passed in.
    EXPECT_EQ(recording.path.native().rfind(dir.native(), 0), 0u) << recording.path;
  }
  const auto deep = std::find_if(found->begin(), found->end(),
                                 [](const Recording& r) { return r.path.filename() == "deep.ts"; });
  ASSERT_NE(deep, found->end());
  EXPECT_EQ(deep->size, 5'000'000u);
  EXPECT_EQ(deep->modified, (FileTime{1'700'000'000, 0}));
}

TEST(CollectRecordings, ListsThroughARecordingsDirectoryThatIsALink) {
  ScratchTree tree;
  tree.file("real/x.mp4", 4);
  std::filesystem::create_directories(tree.path("out"));
  std::filesystem::create_directory_symlink(tree.path("real"), tree.path("out/dozuzuz"));

  auto found = collect_recordings(tree.path("out/dozuzuz"));
  ASSERT_TRUE(found) << found.error();
  ASSERT_EQ(found->size(), 1u);
  // The path keeps the name of the link, not that of real/ behind it.
  EXPECT_EQ((*found)[0].path, tree.path("out/dozuzuz/x.mp4"));
}

TEST(CollectRecordings, SubdirectoryContentsStandWhereTheSubdirectoryWasMet) {
  ScratchTree tree;
  tree.file("d/one", 1);
  tree.file("d/sub/two", 1);
  tree.file("d/sub/three", 1);
  tree.file("d/four", 1);

  auto found = collect_recordings(tree.path("d"));
  ASSERT_TRUE(found) << found.error();
  const auto paths = relative_paths(*found, tree.path("d"));
  ASSERT_EQ(paths.size(), 4u);
  // Whatever order the file system lists, the two files of sub/ are adjacent.
  const auto first_sub = std::find_if(paths.begin(), paths.end(),
                                      [](const std::string& p) { return p.starts_with("sub/"); });
  // Must come before the next check, because stepping past end() is undefined.
  ASSERT_NE(first_sub, paths.end());
  ASSERT_NE(first_sub + 1, paths.end());
  EXPECT_TRUE((first_sub + 1)->starts_with("sub/"));
}

TEST(CollectRecordings, TheFirstErrorEndsTheScan) {
  ScratchTree tree;
  // A missing directory is an error, not an empty list.
  auto missing = collect_recordings(tree.path("absent"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "No such file or directory (os error 2)");

  tree.file("file", 1);
  auto not_directory = collect_recordings(tree.path("file"));
  ASSERT_FALSE(not_directory);
  EXPECT_EQ(not_directory.error(), "Not a directory (os error 20)");

  // Root passes permission checks, so the locked directory would be readable and no error would
  // arise.
  if (::geteuid() != 0) {
    tree.file("d/locked/x", 1);
    std::filesystem::permissions(tree.path("d/locked"), std::filesystem::perms::none);
    auto denied = collect_recordings(tree.path("d"));
    // Unlocked before the assertions, since a failing ASSERT returns at once and would leave the
    // directory locked.
    std::filesystem::permissions(tree.path("d/locked"), std::filesystem::perms::owner_all);
    ASSERT_FALSE(denied);
    EXPECT_EQ(denied.error(), "Permission denied (os error 13)");
  }
}

TEST(CollectRecordings, KeepsTheNanosecondsOfTheModificationTime) {
  ScratchTree tree;
  // The largest nanosecond part, so rounding to a coarser unit would show.
  tree.file("d/a", 1, 1'600'000'000, 999'999'999);
  auto found = collect_recordings(tree.path("d"));
  ASSERT_TRUE(found);
  EXPECT_EQ((*found)[0].modified, (FileTime{1'600'000'000, 999'999'999}));
}

TEST(RecordingsExist, FollowsLinksAndIsFalseForAMissingPath) {
  ScratchTree tree;
  std::filesystem::create_directories(tree.path("real"));
  std::filesystem::create_directory_symlink(tree.path("real"), tree.path("link"));
  // A link may be created before its target exists; this one never gets one.
  std::filesystem::create_directory_symlink(tree.path("gone"), tree.path("dangling"));
  EXPECT_TRUE(recordings_exist(tree.path("real")));
  EXPECT_TRUE(recordings_exist(tree.path("link")));
  EXPECT_FALSE(recordings_exist(tree.path("dangling")));
  EXPECT_FALSE(recordings_exist(tree.path("absent")));
}

// A dot that opens the name starts no extension, so ".mp4" fails, while in "..mp4" the last dot is
// the second character and "mp4" follows it. The last case holds a two-byte UTF-8 letter in place
// of the 'm'.
TEST(HasMp4Extension, ComparesTheTextAfterTheLastDotWithoutAsciiCase) {
  const struct {
    const char* name;
    bool measured;
  } cases[] = {
      {"a.mp4", true},     {"CLIP.MP4", true}, {"x.Mp4", true},         {"..mp4", true},
      {"a.b.mp4", true},   {".mp4", false},    {"..", false},           {"mp4", false},
      {"a.mp4.ts", false}, {"a.mp4 ", false},  {"a.", false},           {"a.m4v", false},
      {"a.mp44", false},   {"a.mP4", true},    {"a.\xc3\x9fp4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(has_mp4_extension(c.name), c.measured) << c.name;
}

}  // namespace
}  // namespace xelvo
