// Reading the sample tables of fragmented MP4 made by the muxer our recorder uses, and of
// such files cut short or with fields that lie about the bytes they describe.
#include "standin/recorded_mp4.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

#include "standin_test_support.hpp"

namespace standin {
namespace {

std::string read_file(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_file(const std::filesystem::path& file, const std::string& bytes) {
  std::ofstream(file, std::ios::binary) << bytes;
}

void put32(std::string& bytes, std::size_t at, std::uint32_t value) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>(value >> (24 - 8 * i));
}

std::uint32_t get32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (int i = 0; i < 4; ++i) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Every fragment of the file, or the reader's error.
std::expected<std::vector<Mp4Fragment>, std::string> fragments_of(
    const std::filesystem::path& file) {
  auto mp4 = RecordedMp4::open(file);
  if (!mp4) return std::unexpected("open: " + mp4.error());
  std::vector<Mp4Fragment> fragments;
  while (true) {
    auto fragment = mp4->next_fragment();
    if (!fragment) return std::unexpected(fragment.error());
    if (!*fragment) return fragments;
    fragments.push_back(std::move(**fragment));
  }
}

class RecordedMp4Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir = new std::filesystem::path(make_temp_dir("recorded-mp4"));
    write_fragmented_mp4(*dir / "source.mp4", 75);
    original = new std::string(read_file(*dir / "source.mp4"));
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir);
    delete dir;
    delete original;
  }
  static std::filesystem::path* dir;
  static std::string* original;
};

std::filesystem::path* RecordedMp4Test::dir = nullptr;
std::string* RecordedMp4Test::original = nullptr;

TEST_F(RecordedMp4Test, ReadsTheTrackAndEveryFragmentsSamples) {
  auto mp4 = RecordedMp4::open(*dir / "source.mp4");
  ASSERT_TRUE(mp4) << mp4.error();
  ASSERT_EQ(mp4->tracks().size(), 1u);
  const Mp4Track& track = mp4->tracks()[0];
  EXPECT_EQ(track.handler, "vide");
  EXPECT_EQ(track.width, 160u << 16);
  EXPECT_EQ(track.height, 120u << 16);
  EXPECT_EQ(track.stsd_box.substr(4, 4), "stsd");
  EXPECT_EQ(track.hdlr_box.substr(4, 4), "hdlr");
  EXPECT_EQ(track.media_header_box.substr(4, 4), "vmhd");

  const auto fragments = fragments_of(*dir / "source.mp4");
  ASSERT_TRUE(fragments) << fragments.error();
  ASSERT_EQ(fragments->size(), 3u);
  std::vector<Mp4Sample> samples;
  for (const auto& fragment : *fragments) {
    ASSERT_EQ(fragment.size(), 1u);
    ASSERT_FALSE(fragment[0].empty());
    EXPECT_TRUE(fragment[0].front().sync);
    samples.insert(samples.end(), fragment[0].begin(), fragment[0].end());
  }
  ASSERT_EQ(samples.size(), 75u);
  for (std::size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].sync, i % 30 == 0);
    if (i > 0) {
      EXPECT_EQ(samples[i].decode_time, samples[i - 1].decode_time + samples[i - 1].duration);
    }
    // Each sample is an H.264 access unit whose first NAL unit's length prefix fits in it.
    ASSERT_LE(samples[i].offset + samples[i].size, original->size());
    EXPECT_LE(get32(*original, samples[i].offset) + 4, samples[i].size);
  }
  EXPECT_EQ(samples.back().decode_time + samples.back().duration, 2.5 * track.timescale);
}

TEST_F(RecordedMp4Test, AFileCutShortYieldsItsCompleteFragments) {
  const std::size_t second_moof = original->find("moof", original->find("moof") + 4) - 4;
  const std::size_t moov = original->find("moov") - 4;
  const struct {
    const char* what;
    std::size_t length;
    std::optional<std::size_t> fragments;
  } cases[] = {
      {"the whole file", original->size(), 3},
      {"in the last fragment's media data", original->size() - 100, 2},
      {"in the second fragment's header", second_moof + 20, 1},
      {"just before the second fragment", second_moof, 1},
      {"right after the movie box", moov + get32(*original, moov), 0},
      {"in the movie box", moov + 100, std::nullopt},
      {"empty", 0, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    write_file(*dir / "cut.mp4", original->substr(0, c.length));
    const auto fragments = fragments_of(*dir / "cut.mp4");
    if (!c.fragments) {
      EXPECT_FALSE(fragments);
      continue;
    }
    ASSERT_TRUE(fragments) << fragments.error();
    EXPECT_EQ(fragments->size(), *c.fragments);
  }
}

TEST_F(RecordedMp4Test, RefusesFieldsThatDoNotFitTheFile) {
  const std::size_t trun = original->find("trun");
  const std::size_t tfhd = original->find("tfhd");
  const std::size_t tkhd = original->find("tkhd");
  const std::size_t mdhd = original->find("mdhd");
  ASSERT_NE(trun, std::string::npos);
  // Offsets after the type: version and flags, then the fields (ISO/IEC 14496-12 8.8.7, 8.8.8).
  const struct {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    bool opens;
  } cases[] = {
      {"a run with more samples than its box holds", trun + 8, 0x7fffffff, true},
      {"a run with a billion samples", trun + 8, 1'000'000'000, true},
      {"a run whose data lies before the file", trun + 12, 0x80000000, true},
      {"a fragment of an undeclared track", tfhd + 8, 9, true},
      {"a track numbered 0", tkhd + 16, 0, false},
      {"a track with timescale 0", mdhd + 16, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = *original;
    put32(bytes, c.at, c.value);
    write_file(*dir / "bad.mp4", bytes);
    auto mp4 = RecordedMp4::open(*dir / "bad.mp4");
    ASSERT_EQ(bool(mp4), c.opens) << (mp4 ? "" : mp4.error());
    if (!mp4) continue;
    auto fragment = mp4->next_fragment();
    EXPECT_FALSE(fragment) << "read " << (fragment && *fragment ? "a fragment" : "nothing");
  }
}

TEST_F(RecordedMp4Test, AMovieOfMoreTracksThanARecordingHasIsRefused) {
  const std::size_t moov = original->find("moov") - 4;
  const std::size_t trak = original->find("trak") - 4;
  const std::uint32_t trak_size = get32(*original, trak);
  for (const auto& [tracks, opens] : {std::pair{16u, true}, std::pair{17u, false}}) {
    SCOPED_TRACE(tracks);
    std::string bytes = *original;
    // Copies of the track, numbered on from 2, right after it.
    for (std::uint32_t id = tracks; id >= 2; --id) {
      std::string copy = original->substr(trak, trak_size);
      put32(copy, copy.find("tkhd") + 16, id);
      bytes.insert(trak + trak_size, copy);
    }
    put32(bytes, moov, get32(*original, moov) + (tracks - 1) * trak_size);
    write_file(*dir / "tracks.mp4", bytes);
    auto mp4 = RecordedMp4::open(*dir / "tracks.mp4");
    ASSERT_EQ(bool(mp4), opens) << (mp4 ? "" : mp4.error());
    if (opens) {
      EXPECT_EQ(mp4->tracks().size(), tracks);
    }
  }
}

// A track's start in its edit list is bounded like any decode time: a hundred million
// seconds opens, one more is refused.
TEST_F(RecordedMp4Test, AnEmptyEditBeyondAnyRecordingIsRefused) {
  const std::size_t mvhd = original->find("mvhd");
  const std::uint32_t movie_timescale =
      get32(*original, (*original)[mvhd + 4] == 1 ? mvhd + 24 : mvhd + 16);
  for (const auto& [seconds, opens] :
       {std::pair{100'000'000ull, true}, std::pair{100'000'001ull, false}}) {
    SCOPED_TRACE(seconds);
    // edts holding an elst of version 1 with one empty edit (media time -1).
    std::string edts(44, '\0');
    put32(edts, 0, 44);
    edts.replace(4, 4, "edts");
    put32(edts, 8, 36);
    edts.replace(12, 4, "elst");
    edts[16] = 1;
    put32(edts, 20, 1);
    const std::uint64_t duration = seconds * movie_timescale;
    put32(edts, 24, static_cast<std::uint32_t>(duration >> 32));
    put32(edts, 28, static_cast<std::uint32_t>(duration));
    put32(edts, 32, 0xffffffff);
    put32(edts, 36, 0xffffffff);
    put32(edts, 40, 0x00010000);
    std::string bytes = *original;
    const std::size_t moov = bytes.find("moov") - 4;
    const std::size_t trak = bytes.find("trak") - 4;
    const std::size_t tkhd = bytes.find("tkhd") - 4;
    bytes.insert(tkhd + get32(bytes, tkhd), edts);
    put32(bytes, trak, get32(bytes, trak) + 44);
    put32(bytes, moov, get32(bytes, moov) + 44);
    write_file(*dir / "edit.mp4", bytes);
    auto mp4 = RecordedMp4::open(*dir / "edit.mp4");
    EXPECT_EQ(bool(mp4), opens) << (mp4 ? "" : mp4.error());
  }
}

TEST_F(RecordedMp4Test, RunsWithoutPerSampleFieldsAreBoundedByTheirCount) {
  // A run whose samples all take the defaults (size 0 from the track's defaults) has no
  // per-sample bytes, so only the sample cap stops a count of millions.
  for (const auto& [count, readable] : {std::pair{1000u, true}, std::pair{(1u << 20) + 1, false}}) {
    SCOPED_TRACE(count);
    std::string bytes = *original;
    const std::size_t trun = bytes.find("trun");
    put32(bytes, trun + 4, 0x000001);  // version 0, data offset only
    put32(bytes, trun + 8, count);
    write_file(*dir / "defaults.mp4", bytes);
    auto mp4 = RecordedMp4::open(*dir / "defaults.mp4");
    ASSERT_TRUE(mp4);
    auto fragment = mp4->next_fragment();
    ASSERT_EQ(bool(fragment), readable);
    if (readable) {
      EXPECT_EQ((**fragment)[0].size(), count);
    }
  }
}

TEST_F(RecordedMp4Test, TheDecoderSetUpLeavesOutOnlyTheMeasuredBitRates) {
  const std::size_t btrt = original->find("btrt");
  const std::size_t avcc = original->find("avcC");
  const std::size_t avc1 = original->find("avc1");
  ASSERT_NE(btrt, std::string::npos);
  ASSERT_NE(avcc, std::string::npos);
  // Offsets after the type: btrt holds the buffer size, then the maximum and average bit
  // rates (8.5.2.2); avcC's fourth byte is the level; a visual entry's width follows 24
  // bytes of other fields (8.5.2.2, ISO/IEC 14496-15 5.3.3.1).
  const struct {
    const char* what;
    std::size_t at;
    std::uint32_t value;
    bool same_setup;
  } cases[] = {
      {"another average bit rate", btrt + 12, 123'456, true},
      {"another maximum bit rate", btrt + 8, 654'321, true},
      {"another level", avcc + 4, 0x01f4001f, false},
      {"another width", avc1 + 28, 0x01400078, false},
  };
  auto source = RecordedMp4::open(*dir / "source.mp4");
  ASSERT_TRUE(source);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string bytes = *original;
    put32(bytes, c.at, c.value);
    ASSERT_NE(bytes, *original);
    write_file(*dir / "other.mp4", bytes);
    auto other = RecordedMp4::open(*dir / "other.mp4");
    ASSERT_TRUE(other) << other.error();
    EXPECT_NE(other->tracks()[0].stsd_box, source->tracks()[0].stsd_box);
    EXPECT_EQ(other->tracks()[0].decoder_setup == source->tracks()[0].decoder_setup, c.same_setup);
  }
}

TEST_F(RecordedMp4Test, ASampleReachingPastTheEndEndsTheFragmentsRead) {
  // A first sample as large as the file: its bytes are not there (yet), so the reader stops
  // before that fragment rather than pointing past the end.
  std::string bytes = *original;
  const std::size_t trun = bytes.find("trun");
  put32(bytes, trun + 20, static_cast<std::uint32_t>(bytes.size()));
  write_file(*dir / "long.mp4", bytes);
  const auto fragments = fragments_of(*dir / "long.mp4");
  ASSERT_TRUE(fragments) << fragments.error();
  EXPECT_TRUE(fragments->empty());
}

}  // namespace
}  // namespace standin
