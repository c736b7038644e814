#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "storage/recordings.hpp"
#include "tests/unit/storage/mp4_box_builder.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"

namespace xelvo {
namespace {

using testing::ScratchTree;
using namespace testing::mp4;

// Real files from real muxers, made once per build tree by the fixture script.
const std::filesystem::path& fixture_directory() {
  static const std::filesystem::path directory = [] {
    const std::filesystem::path out =
        std::filesystem::path(XELVO_BINARY_DIR) / "tests" / "fixtures" / "mp4";
    const std::string command =
        std::string(XELVO_SOURCE_DIR) + "/tests/fixtures/make-mp4-fixtures '" + out.string() + "'";
    if (std::system(command.c_str()) != 0) ADD_FAILURE() << "fixture script failed: " << command;
    return out;
  }();
  return directory;
}

double ffprobe_duration(const std::filesystem::path& file) {
  const std::string command =
      "ffprobe -v error -show_entries format=duration -of csv=p=0 '" + file.string() + "'";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) return -1;
  char line[128] = {};
  const bool got = std::fgets(line, sizeof line, pipe) != nullptr;
  ::pclose(pipe);
  return got ? std::strtod(line, nullptr) : -1;
}

TEST(RecordingDuration, AgreesWithFfprobeOnFilesFromRealMuxers) {
  for (const char* name :
       {"ffmpeg-progressive.mp4", "ffmpeg-fragmented.mp4", "gstreamer-fragmented.mp4"}) {
    const std::filesystem::path file = fixture_directory() / name;
    auto seconds = recording_duration(file);
    ASSERT_TRUE(seconds) << seconds.error();
    const double probed = ffprobe_duration(file);
    EXPECT_GT(*seconds, 2.9) << name;
    // The movie header is read in whole milliseconds, ffprobe keeps microseconds.
    EXPECT_NEAR(*seconds, probed, 0.0011) << name;
  }
}

TEST(RecordingDuration, NamesTheFileAndTheReasonItFailed) {
  ScratchTree tree;
  const auto empty = tree.file("empty.mp4", 0);
  const auto no_duration =
      tree.bytes("none.mp4", ftyp() + box("moov", mvhd(1000, 0) + trak(1, 90000)));
  const auto bad_name = tree.bytes("bad-\xff.mp4", "");

  const struct {
    std::filesystem::path path;
    std::string error;
  } cases[] = {
      {tree.path("absent.mp4"), "Could not open recording " + tree.path("absent.mp4").string() +
                                    ": No such file or directory (os error 2)"},
      {empty, "Could not parse recording " + empty.string() + ": no file type box (ftyp)"},
      {no_duration, "Recording " + no_duration.string() + " has no usable duration metadata"},
      {bad_name, "Could not parse recording " + tree.path("bad-\xef\xbf\xbd.mp4").string() +
                     ": no file type box (ftyp)"},
  };
  for (const auto& c : cases) {
    auto seconds = recording_duration(c.path);
    ASSERT_FALSE(seconds) << c.path;
    EXPECT_EQ(seconds.error(), c.error);
  }
}

TEST(RecordingDuration, DoesNotFollowALinkSwappedInAfterTheScan) {
  ScratchTree tree;
  const auto real = tree.bytes("real.mp4", ftyp() + box("moov", mvhd(1000, 4000) + trak(1, 1)));
  std::filesystem::create_symlink(real, tree.path("link.mp4"));
  ASSERT_TRUE(recording_duration(real));
  auto linked = recording_duration(tree.path("link.mp4"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Could not open recording " + tree.path("link.mp4").string() +
                                ": Too many levels of symbolic links (os error 40)");
}

TEST(MeasureRecordings, CountsEveryFileAndMeasuresTheMp4Ones) {
  ScratchTree tree;
  const auto dir = tree.path("out/dozuzuz");
  auto measured = measure_recordings(dir);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->used_bytes, 0u);
  EXPECT_EQ(measured->recorded_seconds, 0.0);

  std::filesystem::create_directories(dir);
  measured = measure_recordings(dir);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->used_bytes, 0u);

  const Bytes ninety = ftyp() + box("moov", mvhd(1000, 90500) + trak(1, 90000));
  const Bytes ten = ftyp() + box("moov", mvhd(1000, 10000) + trak(1, 90000));
  tree.bytes("out/dozuzuz/a.mp4", ninety);
  tree.bytes("out/dozuzuz/2026/01/02/CLIP.MP4", ten);
  tree.file("out/dozuzuz/stream.ts", 5'000'000);
  tree.bytes("out/dozuzuz/.mp4", "not a movie");  // no extension: counted, not measured
  tree.bytes("out/dozuzuz/partial.mp4.part", "x");
  const auto outside = tree.file("elsewhere/huge.mp4", 70 * testing::kGigabyte);
  std::filesystem::create_symlink(outside, dir / "link.mp4");
  tree.bytes("out/ignored.mp4", "");  // outside the recordings directory

  measured = measure_recordings(dir);
  ASSERT_TRUE(measured) << measured.error();
  EXPECT_EQ(measured->used_bytes, ninety.size() + ten.size() + 5'000'000 + 11 + 1);
  EXPECT_DOUBLE_EQ(measured->recorded_seconds, 100.5);
}

TEST(MeasureRecordings, OneUnusableMp4FailsTheWholeInventory) {
  ScratchTree tree;
  const auto dir = tree.path("dozuzuz");
  tree.bytes("dozuzuz/good.mp4", ftyp() + box("moov", mvhd(1000, 1000) + trak(1, 1)));
  const auto empty = tree.file("dozuzuz/deep/empty.mp4", 0);
  auto measured = measure_recordings(dir);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(),
            "Could not parse recording " + empty.string() + ": no file type box (ftyp)");

  std::filesystem::remove(empty);
  const auto silent = tree.bytes("dozuzuz/silent.mp4", ftyp() + box("moov", trak(1, 1)));
  measured = measure_recordings(dir);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "Recording " + silent.string() + " has no usable duration metadata");
}

TEST(MeasureRecordings, AScanErrorNamesItselfAsSuch) {
  ScratchTree tree;
  tree.file("dozuzuz", 10);  // exists, but is no directory
  auto measured = measure_recordings(tree.path("dozuzuz"));
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "Could not inspect recordings: Not a directory (os error 20)");
}

}  // namespace
}  // namespace xelvo
