// Cutting windows out of real recordings (the muxer our recorder uses, a keyframe every
// second at 30 frames per second): where a window starts and ends, and how segments join.
#include "standin/media_window.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <limits>

#include "standin_test_support.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'772'619'072));

class MediaWindowTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(make_temp_dir("media-window"));
    write_fragmented_mp4(*dir / "a.mp4", 60);
    write_fragmented_mp4(*dir / "b.mp4", 60);
    // The same stream with other bit rate figures, as the muxer measures them per segment.
    std::filesystem::copy_file(*dir / "a.mp4", *dir / "other-rate.mp4");
    set_bit_rate_box(*dir / "other-rate.mp4", 987'654);
    write_fragmented_mp4(*dir / "wide.mp4", 60, 320);
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir);
    delete dir;
  }
  static std::filesystem::path file(const char* name) { return *dir / name; }

  // The samples of the file, in order.
  static std::vector<Mp4Sample> samples_of(const char* name) {
    auto mp4 = RecordedMp4::open(file(name));
    EXPECT_TRUE(mp4);
    std::vector<Mp4Sample> samples;
    while (true) {
      auto fragment = mp4->next_fragment();
      if (!fragment || !*fragment) return samples;
      samples.insert(samples.end(), (**fragment)[0].begin(), (**fragment)[0].end());
    }
  }

  static std::filesystem::path* dir;
};

std::filesystem::path* MediaWindowTest::dir = nullptr;

TEST_F(MediaWindowTest, StartsAtTheKeyframeBeforeTheStartAndShowsExactlyTheWindow) {
  const auto source = samples_of("a.mp4");
  const auto window = cut_media_window({{file("a.mp4"), t0}}, t0 + 1500ms, t0 + 1900ms);
  ASSERT_TRUE(window) << window.error();
  ASSERT_TRUE(*window);
  ASSERT_EQ((*window)->tracks.size(), 1u);
  const WindowTrack& track = (*window)->tracks[0];
  const std::uint32_t timescale = track.info.timescale;
  // Frames 30 (the keyframe at 1 s) to 56, the last one starting before 1.9 s.
  ASSERT_EQ(track.samples.size(), 27u);
  EXPECT_TRUE(track.samples[0].sync);
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(track.samples[i].offset, source[30 + i].offset);
    EXPECT_EQ(track.samples[i].decode_time, source[30 + i].decode_time - source[30].decode_time);
  }
  EXPECT_EQ(track.preroll, 15u);
  EXPECT_EQ(track.shown_from, timescale / 2);
  EXPECT_EQ(track.shown_until, timescale * 9 / 10);
  EXPECT_EQ(track.start_delay, 0u);
  EXPECT_EQ(track.media_start, timescale / 2);
  EXPECT_EQ(track.empty_before, 0u);
  EXPECT_EQ(track.shown, 400u);
  EXPECT_EQ((*window)->duration, 400u);
}

TEST_F(MediaWindowTest, AWindowReachingPastTheRecordingShowsWhatIsThere) {
  const auto window = cut_media_window({{file("a.mp4"), t0}}, t0 - 1s, t0 + 500ms);
  ASSERT_TRUE(window && *window);
  const WindowTrack& track = (*window)->tracks[0];
  EXPECT_EQ(track.samples.size(), 15u);
  EXPECT_EQ(track.media_start, 0u);
  EXPECT_EQ((*window)->duration, 500u);

  const auto tail = cut_media_window({{file("a.mp4"), t0}}, t0 + 1800ms, t0 + 10s);
  ASSERT_TRUE(tail && *tail);
  EXPECT_EQ((*tail)->tracks[0].samples.size(), 30u);
  EXPECT_EQ((*tail)->duration, 200u);
}

TEST_F(MediaWindowTest, ContinuesAcrossConsecutiveSegmentsWithoutOverlap) {
  // The second segment starting exactly at, 20 ms before and 50 ms after the end of the
  // first: an overlap is taken out, a gap is kept. Its bit rate figures differ from the
  // first's, as a live stream's do.
  for (auto [offset, name] : {std::pair{0ms, "b.mp4"}, std::pair{-20ms, "b.mp4"},
                              std::pair{50ms, "b.mp4"}, std::pair{0ms, "other-rate.mp4"}}) {
    SCOPED_TRACE(std::to_string(offset.count()) + " ms, " + name);
    const auto second = t0 + 2s + offset;
    const auto window =
        cut_media_window({{file("a.mp4"), t0}, {file(name), second}}, t0 + 1500ms, second + 1200ms);
    ASSERT_TRUE(window) << window.error();
    ASSERT_TRUE(*window);
    EXPECT_EQ((*window)->files.size(), 2u);
    const WindowTrack& track = (*window)->tracks[0];
    const std::uint32_t timescale = track.info.timescale;
    // Frames 30 to 59 of the first segment, then 0 to 35 of the second.
    ASSERT_EQ(track.samples.size(), 66u);
    EXPECT_EQ(track.samples[29].file, 0u);
    EXPECT_EQ(track.samples[30].file, 1u);
    EXPECT_TRUE(track.samples[30].sync);
    const auto& last = track.samples[29];
    const std::uint64_t gap = std::max<std::int64_t>(0, offset.count()) * timescale / 1000;
    EXPECT_EQ(track.samples[30].decode_time, last.decode_time + last.duration + gap);
    EXPECT_NEAR(static_cast<double>((*window)->duration), 1700 + offset.count(), 1);
  }
}

TEST_F(MediaWindowTest, EndsWhereTheTracksChange) {
  const auto window = cut_media_window({{file("a.mp4"), t0}, {file("wide.mp4"), t0 + 2s}},
                                       t0 + 1500ms, t0 + 3500ms);
  ASSERT_TRUE(window && *window);
  EXPECT_EQ((*window)->files.size(), 1u);
  EXPECT_EQ((*window)->tracks[0].samples.size(), 30u);
  EXPECT_EQ((*window)->duration, 500u);
}

TEST_F(MediaWindowTest, AWindowHoldsAnyNumberOfSamplesUnlessItsCutIsBounded) {
  // Runs whose samples all take the movie's defaults (no duration, no size, a keyframe) have
  // no per-sample bytes: each of the two fragments claims `count` samples at one instant.
  std::ifstream in(file("a.mp4"), std::ios::binary);
  const std::string original{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  auto put32 = [](std::string& bytes, std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
  };
  struct Case {
    std::uint32_t count;
    std::size_t bound;
    bool served;
  };
  const std::size_t none = std::numeric_limits<std::size_t>::max();
  for (const auto& [count, bound, served] :
       {Case{1000, 1'000'000, true}, Case{600'000, 1'000'000, false}, Case{600'000, none, true}}) {
    SCOPED_TRACE(std::to_string(count) + " per fragment, bound " + std::to_string(bound));
    std::string bytes = original;
    int runs = 0;
    for (auto trun = bytes.find("trun"); trun != std::string::npos;
         trun = bytes.find("trun", trun + 4), ++runs) {
      put32(bytes, trun + 4, 0x000001);  // version 0, data offset only
      put32(bytes, trun + 8, count);
    }
    ASSERT_EQ(runs, 2);
    std::ofstream(*dir / "many.mp4", std::ios::binary) << bytes;
    const auto window = cut_media_window({{file("many.mp4"), t0}}, t0, t0 + 10s, bound);
    ASSERT_EQ(bool(window), served) << (window ? "" : window.error());
    if (served) {
      ASSERT_TRUE(*window);
      EXPECT_EQ((*window)->tracks[0].samples.size(), 2 * count);
      EXPECT_EQ((*window)->tracks[0].count, 2 * count);
    }
  }
}

TEST_F(MediaWindowTest, NothingInTheWindowAndUnreadableFiles) {
  const auto after = cut_media_window({{file("a.mp4"), t0}}, t0 + 5s, t0 + 6s);
  ASSERT_TRUE(after);
  EXPECT_FALSE(*after);
  const auto before = cut_media_window({{file("a.mp4"), t0}}, t0 - 5s, t0 - 1s);
  ASSERT_TRUE(before);
  EXPECT_FALSE(*before);
  std::ofstream(*dir / "junk.mp4") << "not an mp4 file at all";
  EXPECT_FALSE(cut_media_window({{file("junk.mp4"), t0}}, t0, t0 + 1s));
  EXPECT_FALSE(cut_media_window({{file("missing.mp4"), t0}}, t0, t0 + 1s));
}

}  // namespace
}  // namespace standin
