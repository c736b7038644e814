// The served MP4 files of a window cut across two real segments: the fragmented one read
// back by our reader, the progressive one through its sample tables; both must hold the
// recording's own sample bytes and show exactly the window.
#include "standin/mp4_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "standin/mp4_box_view.hpp"
#include "standin/mp4_duration.hpp"
#include "standin_test_support.hpp"

namespace standin {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::system_clock;

// Read in binary, so that an offset into the string is the same offset in the file.
std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// A full box's entries after version, flags and the entry count, as 32-bit numbers.
std::vector<std::uint64_t> entries(std::string_view payload, std::size_t skip = 8) {
  // Values come back flat, so callers step by an entry's width: two for stts, three for stsc.
  std::vector<std::uint64_t> values;
  BoxView view(payload);
  view.skip(skip);
  while (view.left() >= 4) values.push_back(view.read(4));
  return values;
}

struct Edit {
  std::uint64_t duration;
  std::int64_t media_time;
};

// Expects version 1 of the box, whose durations and media times take 8 bytes each; on version 0
// the reads below would fall out of step. The check is an EXPECT because ASSERT needs a function
// returning void.
std::vector<Edit> edits(std::string_view moov) {
  BoxView view(find_path(moov, "trak/edts/elst"));
  EXPECT_EQ(view.read(1), 1u);
  view.skip(3);
  std::vector<Edit> list(view.read(4));
  for (auto& edit : list) {
    edit.duration = view.read(8);
    // Signed, because a media time of -1 marks an empty edit.
    edit.media_time = static_cast<std::int64_t>(view.read(8));
    view.skip(4);
  }
  return list;
}

class Mp4WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("mp4-writer");
    write_fragmented_mp4(dir / "a.mp4", 60);
    write_fragmented_mp4(dir / "b.mp4", 60);
    // Each file lasts 2 s at 30 frames a second, so b begins where a ends. The window opens at a's
    // frame 45, which needs the keyframe at frame 30, and closes 1.2 s into b, after its frame 35:
    // 30 + 36 = 66 samples.
    auto cut =
        cut_media_window({{dir / "a.mp4", t0}, {dir / "b.mp4", t0 + 2s}}, t0 + 1500ms, t0 + 3200ms);
    ASSERT_TRUE(cut && *cut);
    window = std::move(**cut);
    // Same order as the segments given to the cut, since a sample's `file` is the index into this
    // list.
    sources = {read_file(dir / "a.mp4"), read_file(dir / "b.mp4")};
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::string source_bytes(const WindowSample& sample) const {
    return sources[sample.file].substr(sample.offset, sample.size);
  }

  const Clock::time_point t0 = Clock::time_point(std::chrono::seconds(1'772'619'072));
  std::filesystem::path dir;
  MediaWindow window;
  std::vector<std::string> sources;
};

TEST_F(Mp4WriterTest, FragmentedFileReadsBackAsTheCutSamples) {
  const std::string served = assemble(write_fragmented_mp4(window));
  // The temporary stream is destroyed at the end of the statement, which flushes and closes the
  // file before the reader opens it.
  std::ofstream(dir / "served.mp4", std::ios::binary) << served;
  auto mp4 = RecordedMp4::open(dir / "served.mp4");
  ASSERT_TRUE(mp4) << mp4.error();
  ASSERT_EQ(mp4->tracks().size(), 1u);
  EXPECT_EQ(mp4->tracks()[0].stsd_box, window.tracks[0].info.stsd_box);
  std::vector<Mp4Sample> samples;
  int fragments = 0;
  while (true) {
    auto fragment = mp4->next_fragment();
    // An error fails the test, while an empty optional marks the end of the fragments.
    ASSERT_TRUE(fragment) << fragment.error();
    if (!*fragment) break;
    ++fragments;
    samples.insert(samples.end(), (**fragment)[0].begin(), (**fragment)[0].end());
  }
  // The second half of a's second fragment, then b's two fragments.
  EXPECT_EQ(fragments, 3);
  const WindowTrack& track = window.tracks[0];
  const auto& cut = track.samples;
  const std::uint64_t half_second = track.info.timescale / 2;
  // Frames 30 to 44 come before the window's start at 1.5 s: one tick each, then the window.
  ASSERT_EQ(track.preroll, 15u);
  ASSERT_EQ(track.shown_from, half_second);
  ASSERT_EQ(samples.size(), cut.size());
  for (std::size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(i);
    // Sample 15 has a cut time of half a second and lands on tick 15; sample 16 follows a whole
    // frame later.
    EXPECT_EQ(samples[i].decode_time, i < 15 ? i : 15 + cut[i].decode_time - half_second);
    EXPECT_EQ(samples[i].sync, cut[i].sync);
    EXPECT_EQ(served.substr(samples[i].offset, samples[i].size), source_bytes(cut[i]));
  }
  // The cut's 2.2 s less the half second before the window leaves 1.7 s, to which the 15 single
  // ticks are added.
  EXPECT_EQ(samples.back().decode_time + samples.back().duration,
            15 + 17 * track.info.timescale / 10);
  // Nothing for players to apply or to ignore.
  EXPECT_TRUE(find_path(find_path(served, "moov"), "trak/edts").empty());
  EXPECT_NEAR(mp4_duration_seconds(dir / "served.mp4").value_or(0), 1.7, 1e-9);
}

TEST_F(Mp4WriterTest, ProgressiveFileHoldsTheSamplesWhereItsTablesSay) {
  const std::string served = assemble(write_progressive_mp4(window));
  std::ofstream(dir / "served.mp4", std::ios::binary) << served;
  const std::string_view moov = find_path(served, "moov");
  const std::string_view stbl = find_path(moov, "trak/mdia/minf/stbl");
  ASSERT_FALSE(stbl.empty());
  // stsz has a shared sample size ahead of its count, hence 12 bytes to skip instead of 8.
  const auto sizes = entries(find_path(stbl, "stsz"), 12);
  const auto chunk_offsets = entries(find_path(stbl, "stco"));
  const auto sample_to_chunk = entries(find_path(stbl, "stsc"));
  const auto sync = entries(find_path(stbl, "stss"));
  const auto times = entries(find_path(stbl, "stts"));
  const auto& cut = window.tracks[0].samples;
  ASSERT_EQ(sizes.size(), cut.size());

  // Chunk n holds the count of the last stsc entry whose first chunk is at or before n.
  std::vector<std::uint64_t> positions;
  // Turns the chunk tables into one file position per sample. With stsc entries (1, 30, 1) and (3,
  // 6, 1), chunks 1 and 2 would hold 30 samples and chunk 3 would hold 6. Samples of a chunk lie
  // back to back, so each size moves `at` on to the next one.
  for (std::size_t chunk = 0; chunk < chunk_offsets.size(); ++chunk) {
    std::uint64_t count = 0;
    for (std::size_t e = 0; e + 2 < sample_to_chunk.size(); e += 3) {
      if (sample_to_chunk[e] <= chunk + 1) count = sample_to_chunk[e + 1];
    }
    std::uint64_t at = chunk_offsets[chunk];
    for (std::uint64_t i = 0; i < count; ++i) {
      positions.push_back(at);
      at += sizes[positions.size() - 1];
    }
  }
  ASSERT_EQ(positions.size(), cut.size());
  std::vector<std::uint64_t> expected_sync;
  std::uint64_t decode_time = 0;
  std::size_t run = 0;
  // stts holds pairs of sample count and duration: `run` is the index of the current pair,
  // `left_in_run` the samples it still covers.
  std::uint64_t left_in_run = times[0];
  for (std::size_t i = 0; i < cut.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(served.substr(positions[i], sizes[i]), source_bytes(cut[i]));
    // Unlike in the fragmented file, the samples before the window keep their real durations here;
    // the edit list hides them.
    EXPECT_EQ(decode_time, cut[i].decode_time);
    // stss numbers samples from 1.
    if (cut[i].sync) expected_sync.push_back(i + 1);
    if (left_in_run == 0) {
      run += 2;
      left_in_run = times[run];
    }
    decode_time += times[run + 1];
    --left_in_run;
  }
  EXPECT_EQ(sync, expected_sync);
  ASSERT_EQ(edits(moov).size(), 1u);
  // The edit's duration counts milliseconds, its media time the track's own ticks: playback begins
  // half a second after the keyframe.
  EXPECT_EQ(edits(moov)[0].duration, 1700u);
  EXPECT_EQ(edits(moov)[0].media_time, window.tracks[0].info.timescale / 2);
  EXPECT_NEAR(mp4_duration_seconds(dir / "served.mp4").value_or(0), 1.7, 1e-9);
}

}  // namespace
}  // namespace standin
