// A segment file written fragment by fragment: nothing on disk before its first fragment,
// header and fragment together after it, durations in its headers once closed, and the
// Opus set-up carried into its sample description.
#include "standin/segment_writer.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "standin/mp4_box_view.hpp"
#include "standin/mp4_duration.hpp"
#include "standin/recorded_mp4.hpp"
#include "standin_test_support.hpp"
#include "tests/unit/support/small_file_system.hpp"

namespace standin {
namespace {

using namespace std::string_literals;

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<std::string> top_level(const std::string& bytes) {
  std::vector<std::string> types;
  for_each_box(bytes, [&](std::string_view type, std::string_view, std::string_view) {
    types.emplace_back(type);
  });
  return types;
}

// A version 1 full box's 64-bit field after `skip` bytes of fields.
std::uint64_t duration_field(std::string_view payload, std::size_t skip) {
  BoxView view(payload);
  EXPECT_EQ(view.read(1), 1u);
  view.skip(3 + skip);
  return view.read(8);
}

SegmentSample sample(std::uint64_t time, std::uint32_t duration, bool sync, std::string data) {
  return SegmentSample{time, duration, 0, sync, std::move(data)};
}

const std::string kAvcConfig =
    "\x01\x64\x00\x0d\xff\xe1\x00\x0a\x67\x64\x00\x0d\xac\xd9\x41\x41"
    "\x60\xff\x01\x00\x05\x68\xeb\xec\xb2\x2c"s;

TEST(SegmentWriterTest, AppearsWithItsFirstFragmentAndGetsItsDurationsWhenClosed) {
  const auto dir = make_temp_dir("segment-writer");
  const auto file = dir / "a.mp4";
  {
    SegmentWriter segment(file, {h264_track(kAvcConfig, 160, 120), opus_track(OpusSetup{})});
    EXPECT_FALSE(std::filesystem::exists(file));
    EXPECT_FALSE(segment.on_disk());
    // Two fragments: 0.9 s of video in three frames and 1 s of audio in two frames each.
    ASSERT_TRUE(segment.append({{sample(0, 27000, true, "key"), sample(27000, 27000, false, "p1")},
                                {sample(0, 24000, true, "aa"), sample(24000, 24000, true, "bb")}}));
    const std::string first = read_file(file);
    EXPECT_EQ(top_level(first), (std::vector<std::string>{"ftyp", "moov", "moof", "mdat"}));
    EXPECT_NEAR(mp4_duration_seconds(file).value_or(0), 1.0, 1e-9);
    ASSERT_TRUE(segment.append({{sample(54000, 27000, false, "p2")}, {}}));
    EXPECT_EQ(top_level(read_file(file)),
              (std::vector<std::string>{"ftyp", "moov", "moof", "mdat", "moof", "mdat"}));
    // Only the segment itself: no file of another name was left beside it.
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir),
                            std::filesystem::directory_iterator()),
              1);
    ASSERT_TRUE(segment.close());
  }
  const std::string bytes = read_file(file);
  const std::string_view moov = find_path(bytes, "moov");
  // mvhd: times, then the timescale, then the duration; the movie lasts until its audio ends.
  EXPECT_EQ(duration_field(find_path(moov, "mvhd"), 16 + 4), 1000u);
  std::vector<std::uint64_t> media;
  for_each_box(moov, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type == "trak") media.push_back(duration_field(find_path(payload, "mdia/mdhd"), 16 + 4));
  });
  EXPECT_EQ(media, (std::vector<std::uint64_t>{81000, 48000}));
  EXPECT_NEAR(mp4_duration_seconds(file).value_or(0), 1.0, 1e-9);

  // Our reader of recordings sees both tracks and every sample where the file says.
  auto mp4 = RecordedMp4::open(file);
  ASSERT_TRUE(mp4) << mp4.error();
  ASSERT_EQ(mp4->tracks().size(), 2u);
  EXPECT_EQ(mp4->tracks()[0].handler, "vide");
  EXPECT_EQ(mp4->tracks()[1].handler, "soun");
  EXPECT_EQ(mp4->tracks()[1].timescale, 48000u);
  std::string video;
  std::string audio;
  while (true) {
    auto fragment = mp4->next_fragment();
    ASSERT_TRUE(fragment) << fragment.error();
    if (!*fragment) break;
    for (const auto& s : (**fragment)[0]) video += bytes.substr(s.offset, s.size);
    for (const auto& s : (**fragment)[1]) audio += bytes.substr(s.offset, s.size);
  }
  EXPECT_EQ(video, "keyp1p2");
  EXPECT_EQ(audio, "aabb");
  std::filesystem::remove_all(dir);
}

// A disk that fills while recording: the fragment that does not fit is cut off again, so
// the segment ends at its last complete fragment and closes with the durations it holds.
TEST(SegmentWriterTest, AFullDiskCutsTheSegmentAtItsLastCompleteFragment) {
  const auto dir = make_temp_dir("segment-writer-full");
  const auto file = dir / "disk" / "a.mp4";
  constexpr std::size_t kFrameBytes = 10'000;
  {
    xelvo::testing::SmallFileSystem disk(dir / "disk", 64 * 1024);
    SegmentWriter segment(file, {h264_track(kAvcConfig, 160, 120)});
    int fragments = 0;
    std::expected<void, std::string> written;
    std::uintmax_t complete = 0;
    while (true) {
      const std::uint64_t time = static_cast<std::uint64_t>(fragments) * 90000;
      written = segment.append({{sample(time, 90000, true, std::string(kFrameBytes, 'v'))}});
      if (!written) break;
      ++fragments;
      complete = std::filesystem::file_size(file);
      ASSERT_LT(fragments, 10) << "the small disk never filled";
    }
    ASSERT_GE(fragments, 2);
    EXPECT_EQ(written.error(), "write " + file.string() + ": no space left on device");
    EXPECT_EQ(std::filesystem::file_size(file), complete);
    ASSERT_TRUE(segment.close());
    std::vector<std::string> boxes{"ftyp", "moov"};
    for (int i = 0; i < fragments; ++i) boxes.insert(boxes.end(), {"moof", "mdat"});
    const std::string bytes = read_file(file);
    EXPECT_EQ(top_level(bytes), boxes);
    EXPECT_NEAR(mp4_duration_seconds(file).value_or(0), fragments, 1e-9);
    EXPECT_EQ(duration_field(find_path(find_path(bytes, "moov"), "mvhd"), 16 + 4),
              static_cast<std::uint64_t>(fragments) * 1000);
  }
  std::filesystem::remove_all(dir);
}

// Per track, the decode times of its samples on the movie's timeline, as the playback
// server's reader gives them.
std::vector<std::vector<std::uint64_t>> decode_times(const std::filesystem::path& file) {
  std::vector<std::vector<std::uint64_t>> times;
  auto mp4 = RecordedMp4::open(file);
  EXPECT_TRUE(mp4) << mp4.error();
  if (!mp4) return times;
  times.resize(mp4->tracks().size());
  while (true) {
    auto fragment = mp4->next_fragment();
    EXPECT_TRUE(fragment) << fragment.error();
    if (!fragment || !*fragment) return times;
    for (std::size_t t = 0; t < times.size(); ++t) {
      for (const auto& s : (**fragment)[t]) times[t].push_back(s.decode_time);
    }
  }
}

// A track that begins after the segment does, here in its second fragment: its media time
// starts at its first sample and it waits in an empty edit, written into the header (which
// keeps its size) before that fragment, so that even a segment never closed plays in sync.
TEST(SegmentWriterTest, ATrackStartingLaterWaitsInAnEmptyEditFromItsFirstFragmentOn) {
  const auto dir = make_temp_dir("segment-writer-late");
  const auto file = dir / "a.mp4";
  SegmentWriter segment(file, {h264_track(kAvcConfig, 160, 120), opus_track(OpusSetup{})});
  ASSERT_TRUE(segment.append({{sample(0, 45000, true, "key")}, {}}));
  const auto header_size = [&] {
    const std::string bytes = read_file(file);
    return 8 + find_path(bytes, "ftyp").size() + 8 + find_path(bytes, "moov").size();
  };
  const std::size_t first_header = header_size();
  // The audio begins half a second in.
  ASSERT_TRUE(
      segment.append({{sample(45000, 45000, false, "p1")}, {sample(24000, 24000, true, "aa")}}));
  EXPECT_EQ(header_size(), first_header);
  const std::vector<std::vector<std::uint64_t>> expected{{0, 45000}, {24000}};
  EXPECT_EQ(decode_times(file), expected);
  // Media time starts at each track's first sample: the audio's run says 0.
  const std::string bytes = read_file(file);
  std::vector<std::uint64_t> audio_runs;
  for_each_box(bytes, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type != "moof") return;
    for_each_box(payload, [&](std::string_view t, std::string_view traf, std::string_view) {
      BoxView tfhd(find_path(traf, "tfhd"));
      tfhd.skip(4);
      if (t == "traf" && tfhd.read(4) == 2)
        audio_runs.push_back(duration_field(find_path(traf, "tfdt"), 0));
    });
  });
  EXPECT_EQ(audio_runs, std::vector<std::uint64_t>{0});

  ASSERT_TRUE(segment.close());
  EXPECT_EQ(header_size(), first_header);
  EXPECT_EQ(decode_times(file), expected);
  const std::string closed = read_file(file);
  const std::string_view moov = find_path(closed, "moov");
  EXPECT_EQ(duration_field(find_path(moov, "mvhd"), 16 + 4), 1000u);
  // tkhd: times, the track's identifier and a reserved field, then the duration; the audio's
  // counts its wait. mdhd: its media alone.
  std::vector<std::uint64_t> tracks;
  std::vector<std::uint64_t> media;
  for_each_box(moov, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type != "trak") return;
    tracks.push_back(duration_field(find_path(payload, "tkhd"), 16 + 8));
    media.push_back(duration_field(find_path(payload, "mdia/mdhd"), 16 + 4));
  });
  EXPECT_EQ(tracks, (std::vector<std::uint64_t>{1000, 1000}));
  EXPECT_EQ(media, (std::vector<std::uint64_t>{90000, 24000}));
  EXPECT_NEAR(mp4_duration_seconds(file).value_or(0), 1.0, 1e-9);
  std::filesystem::remove_all(dir);
}

TEST(SegmentWriterTest, AFolderThatCannotTakeTheFileIsAnErrorAndLeavesNothing) {
  const auto dir = make_temp_dir("segment-writer-missing");
  SegmentWriter segment(dir / "missing" / "a.mp4", {h264_track(kAvcConfig, 160, 120)});
  const auto written = segment.append({{sample(0, 3000, true, "key")}});
  ASSERT_FALSE(written);
  EXPECT_NE(written.error().find("missing"), std::string::npos) << written.error();
  EXPECT_FALSE(segment.on_disk());
  EXPECT_TRUE(segment.close());
  EXPECT_TRUE(std::filesystem::is_empty(dir));
  std::filesystem::remove_all(dir);
}

TEST(SegmentWriterTest, OpusSetUpFromItsHeaderOrItsChannels) {
  struct Case {
    std::string name;
    std::string head;
    bool valid;
    std::string dops;  // the dOps payload expected
  };
  const std::vector<Case> cases = {
      {"stereo, family 0", "OpusHead\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00"s, true,
       "\x00\x02\x01\x38\x00\x00\xbb\x80\x00\x00\x00"s},
      {"family 1 with its mapping",
       "OpusHead\x01\x03\x00\x00\x80\xbb\x00\x00\xfe\xff\x01\x02\x01\x00\x02\x01"s, true,
       "\x00\x03\x00\x00\x00\x00\xbb\x80\xff\xfe\x01\x02\x01\x00\x02\x01"s},
      {"family 1 cut short", "OpusHead\x01\x03\x00\x00\x80\xbb\x00\x00\x00\x00\x01\x02\x01"s, false,
       ""},
      {"no channels", "OpusHead\x01\x00\x38\x01\x80\xbb\x00\x00\x00\x00\x00"s, false, ""},
      {"another magic", "OpusTags\x01\x02\x38\x01\x80\xbb\x00\x00\x00\x00\x00"s, false, ""},
      {"too short", "OpusHead\x01\x02"s, false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto setup = parse_opus_head(c.head);
    ASSERT_EQ(setup.has_value(), c.valid);
    if (!setup) continue;
    const Mp4Track track = opus_track(*setup);
    EXPECT_EQ(track.timescale, 48000u);
    // stsd: version, flags and entry count, then the Opus entry: 28 bytes of audio sample
    // entry fields before its dOps box.
    const std::string_view entries = find_path(track.stsd_box, "stsd").substr(8);
    const std::string_view dops = find_path(find_path(entries, "Opus").substr(28), "dOps");
    EXPECT_EQ(std::string(dops), c.dops);
  }
}

}  // namespace
}  // namespace standin
