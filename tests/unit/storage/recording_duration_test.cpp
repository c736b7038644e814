/*
 * Checks that a recording's length is read correctly from its MP4 boxes, and that a directory of
 * recordings adds up to the right bytes and seconds. Files from real muxers are compared with
 * ffprobe, which has to be installed, and then cut at chosen offsets; reading_of runs the box
 * reader over a prefix held in memory, so those cuts need no files. Other tests write small movies
 * of known duration into a ScratchTree and go through recording_duration or measure_recordings.
 * Errors are mostly compared as whole strings, so path, wording and errno text all count.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

#include "storage/mp4_box_reader.hpp"
#include "storage/recordings.hpp"
#include "tests/unit/storage/mp4_box_builder.hpp"
#include "tests/unit/storage/mp4_fixtures.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"

namespace xelvo {
namespace {

using testing::ScratchTree;
using namespace testing::fixtures;
using namespace testing::mp4;

// Asks ffprobe for the container's duration as a bare number of seconds. The single quotes keep a
// path with spaces in one shell word. No pipe or no output gives -1, too far from a real length
// for the comparison to pass.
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
    // A bound of its own, so that two readings that agree on almost nothing cannot pass.
    EXPECT_GT(*seconds, 2.9) << name;
    // The movie header is read in whole milliseconds, ffprobe keeps microseconds.
    EXPECT_NEAR(*seconds, probed, 0.0011) << name;
  }
}

// What the reader makes of the first `length` bytes: seconds, or its error.
std::string reading_of(const std::string& bytes, std::size_t length) {
  // The length goes to the input and to the reader alike, so the prefix looks like a whole file of
  // that size.
  Mp4MemoryInput input(reinterpret_cast<const std::uint8_t*>(bytes.data()), length);
  const Mp4ReadOutcome outcome = read_mp4_durations(input, length);
  if (!outcome.ok) return "error: " + outcome.error;
  // The text has six decimals, so equal readings agree to the microsecond.
  return std::to_string(mp4_duration_seconds(outcome.durations));
}

// A segment still being written, or cut short by a crash or a full disk, reads as the
// complete boxes before the cut: at every box boundary the complete fragments so far, and
// anywhere inside a box what its start gave. Only the metadata boxes cannot be cut.
TEST(RecordingDuration, ARealFragmentedRecordingCutAnywhereReadsAsItsCompleteBoxes) {
  for (const char* name : {"ffmpeg-fragmented.mp4", "gstreamer-fragmented.mp4"}) {
    const std::string bytes = read_file(fixture_directory() / name);
    const std::vector<TopLevelBox> boxes = top_level_boxes(bytes);
    std::set<std::string> kinds_cut;
    std::uint64_t units_before = 0;
    double seconds_after_last_fragment = 0;
    for (const TopLevelBox& box : boxes) {
      const std::string at_start = reading_of(bytes, box.start);
      const bool metadata = box.type == "ftyp" || box.type == "moov";
      // A box opens with a four-byte size and a four-byte type. The cuts fall inside the size,
      // right after that header, a little into the content, halfway, and one byte short of the
      // end.
      for (std::size_t cut :
           {box.start + 3, box.start + 8, box.start + 13, (box.start + box.end) / 2, box.end - 1}) {
        // In a short box some offsets reach the end or pass it: with 8 bytes, start + 8 is already
        // the next boundary.
        if (cut <= box.start || cut >= box.end) continue;
        const std::string reading = reading_of(bytes, cut);
        if (metadata) {
          EXPECT_TRUE(reading.starts_with("error: ")) << name << " cut at " << cut;
        } else {
          EXPECT_EQ(reading, at_start) << name << " cut at " << cut << " in " << box.type;
        }
        // Notes which kinds were really cut, so that the check after the loop notices a kind that
        // was never tried.
        kinds_cut.insert(box.type);
      }
      if (box.type != "moof") continue;
      // A complete fragment adds its own samples (a movie header's duration, where the muxer
      // wrote one, still wins over them).
      Mp4MemoryInput input(reinterpret_cast<const std::uint8_t*>(bytes.data()), box.end);
      const Mp4ReadOutcome after = read_mp4_durations(input, box.end);
      ASSERT_TRUE(after.ok) << after.error;
      // Tracks may count in different timescales, so this sum is no length of time; it only has to
      // grow with each fragment.
      std::uint64_t units = 0;
      for (const Mp4Track& track : after.durations.tracks) units += track.fragment_duration;
      EXPECT_GT(units, units_before) << name << " fragment at " << box.start;
      units_before = units;
      seconds_after_last_fragment = mp4_duration_seconds(after.durations);
    }
    // Whatever follows the last moof, its mdat included, must not change the duration.
    EXPECT_EQ(reading_of(bytes, bytes.size()), std::to_string(seconds_after_last_fragment)) << name;
    EXPECT_TRUE(kinds_cut.contains("moof") && kinds_cut.contains("mdat") &&
                kinds_cut.contains("moov") && kinds_cut.contains("ftyp"))
        << name;
  }
}

TEST(MeasureRecordings, ASegmentCutShortByACrashCountsItsCompleteFragments) {
  ScratchTree tree;
  const std::string bytes = read_file(fixture_directory() / "gstreamer-fragmented.mp4");
  const std::vector<TopLevelBox> boxes = top_level_boxes(bytes);
  // Cut inside the last fragment, as a crash while writing it leaves the file.
  const auto last_moof = std::find_if(boxes.rbegin(), boxes.rend(),
                                      [](const TopLevelBox& box) { return box.type == "moof"; });
  ASSERT_NE(last_moof, boxes.rend());
  const std::size_t cut = (last_moof->start + last_moof->end) / 2;
  tree.bytes("dozuzuz/cut.mp4", bytes.substr(0, cut));
  const auto measured = measure_recordings(tree.path("dozuzuz"));
  ASSERT_TRUE(measured) << measured.error();
  // The bytes of the half-written fragment still take up space and are counted, though its samples
  // add no seconds.
  EXPECT_EQ(measured->used_bytes, cut);
  EXPECT_GT(measured->recorded_seconds, 1.5);
  EXPECT_EQ(std::to_string(measured->recorded_seconds), reading_of(bytes, last_moof->start));
}

TEST(RecordingDuration, NamesTheFileAndTheReasonItFailed) {
  ScratchTree tree;
  const auto empty = tree.file("empty.mp4", 0);
  // A movie header of duration 0 and a track without fragments leave nothing to take a length
  // from, although the boxes parse.
  const auto no_duration =
      tree.bytes("none.mp4", ftyp() + box("moov", mvhd(1000, 0) + trak(1, 90000)));
  // The byte 0xff is never valid in UTF-8; the expected message shows U+FFFD, the bytes ef bf bd,
  // in its place.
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
  // The target itself can be read, so the failure below comes from the link alone. Error 40 is
  // ELOOP, which Linux's open reports for a final link under O_NOFOLLOW.
  ASSERT_TRUE(recording_duration(real));
  auto linked = recording_duration(tree.path("link.mp4"));
  ASSERT_FALSE(linked);
  EXPECT_EQ(linked.error(), "Could not open recording " + tree.path("link.mp4").string() +
                                ": Too many levels of symbolic links (os error 40)");
}

TEST(MeasureRecordings, CountsEveryFileAndMeasuresTheMp4Ones) {
  ScratchTree tree;
  const auto dir = tree.path("out/dozuzuz");
  // A directory that does not exist yet is an empty inventory, not an error.
  auto measured = measure_recordings(dir);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->used_bytes, 0u);
  EXPECT_EQ(measured->recorded_seconds, 0.0);

  std::filesystem::create_directories(dir);
  measured = measure_recordings(dir);
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->used_bytes, 0u);

  // Duration over timescale: 90500 / 1000 is 90.5 s, and with the 10 s of the next movie that
  // makes the 100.5 expected at the end.
  const Bytes ninety = ftyp() + box("moov", mvhd(1000, 90500) + trak(1, 90000));
  const Bytes ten = ftyp() + box("moov", mvhd(1000, 10000) + trak(1, 90000));
  tree.bytes("out/dozuzuz/a.mp4", ninety);
  tree.bytes("out/dozuzuz/2026/01/02/CLIP.MP4", ten);
  tree.file("out/dozuzuz/stream.ts", 5'000'000);
  tree.bytes("out/dozuzuz/.mp4", "not a movie");  // no extension: counted, not measured
  tree.bytes("out/dozuzuz/partial.mp4.part", "x");
  // Were the link to it followed, 70 GB would show up in the byte total.
  const auto outside = tree.file("elsewhere/huge.mp4", 70 * testing::kGigabyte);
  std::filesystem::create_symlink(outside, dir / "link.mp4");
  tree.bytes("out/ignored.mp4", "");  // outside the recordings directory

  measured = measure_recordings(dir);
  ASSERT_TRUE(measured) << measured.error();
  // The two movies, the stream, the 11 characters in .mp4 and the single one in partial.mp4.part.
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

  // The empty file has to go, or its error could hide the one from silent.mp4, whose moov has no
  // movie header.
  std::filesystem::remove(empty);
  const auto silent = tree.bytes("dozuzuz/silent.mp4", ftyp() + box("moov", trak(1, 1)));
  measured = measure_recordings(dir);
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "Recording " + silent.string() + " has no usable duration metadata");
}

// Unlike a missing directory, a plain file in its place is an error, ENOTDIR, and the message
// blames the inspection instead of a recording.
TEST(MeasureRecordings, AScanErrorNamesItselfAsSuch) {
  ScratchTree tree;
  tree.file("dozuzuz", 10);  // exists, but is no directory
  auto measured = measure_recordings(tree.path("dozuzuz"));
  ASSERT_FALSE(measured);
  EXPECT_EQ(measured.error(), "Could not inspect recordings: Not a directory (os error 20)");
}

}  // namespace
}  // namespace xelvo
