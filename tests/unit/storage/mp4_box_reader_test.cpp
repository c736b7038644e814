/*
 * Feeds box sequences built in memory to the MP4 duration reader and checks the seconds, the error
 * text or the number of reads. Most tests go through read_bytes or seconds_of, while the
 * read-count tests wrap the memory input in one that counts calls. The duration tests settle which
 * source wins: the movie header, then per-sample durations, the fragment header's default and the
 * track-extends default. The others separate files that merely stop early, which still give a
 * result, from malformed ones, which give an exact message with a byte offset. Those offsets
 * follow from the builder's box sizes, so changing a builder function can move them.
 */
#include "storage/mp4_box_reader.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "tests/unit/storage/mp4_box_builder.hpp"

namespace xelvo {
namespace {

using namespace testing::mp4;

Mp4ReadOutcome read_bytes(const Bytes& bytes) {
  Mp4MemoryInput input(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  return read_mp4_durations(input, bytes.size());
}

// A failed read is recorded with EXPECT, because ASSERT cannot be used in a function that returns
// a value; the caller's comparison then still runs.
double seconds_of(const Bytes& bytes) {
  const Mp4ReadOutcome outcome = read_bytes(bytes);
  EXPECT_TRUE(outcome.ok) << outcome.error;
  return mp4_duration_seconds(outcome.durations);
}

std::vector<std::uint32_t> repeated(std::size_t count, std::uint32_t value) {
  return std::vector<std::uint32_t>(count, value);
}

// The movie duration is 0, so the fragments decide. The box is 462 bytes long (8 + 108 + 2 * 173);
// after the 32-byte ftyp the next box starts at offset 494, a number many expected errors below
// rely on.
const Bytes kTwoTracks = box("moov", mvhd(1000, 0) + trak(1, 90000) + trak(2, 48000));

TEST(Mp4Duration, MovieHeaderInWholeMillisecondsComesFirst) {
  EXPECT_DOUBLE_EQ(seconds_of(ftyp() + box("moov", mvhd(1000, 90500) + trak(1, 90000))), 90.5);
  // 1000 units at 600 per second are 1666.67 ms, cut to 1666 and not rounded to 1667.
  EXPECT_DOUBLE_EQ(seconds_of(ftyp() + box("moov", mvhd(600, 1000, 1) + trak(1, 90000, 1))), 1.666);
  // The header wins even when fragments say otherwise.
  const auto durations = repeated(30, 3000);
  // The fragment holds 30 * 3000 / 90000 = 1 s, so a result of 2.0 can only come from the header.
  // In the next check 89 / 90000 s is 0.99 ms, which becomes 0 and lets the fragment's 1 s
  // through.
  EXPECT_DOUBLE_EQ(seconds_of(ftyp() + box("moov", mvhd(1000, 2000) + trak(1, 90000)) +
                              moof(1, traf(tfhd(1, std::nullopt) + trun(30, &durations)))),
                   2.0);
  // Movie duration under one millisecond truncates to 0: the fragments are used.
  EXPECT_DOUBLE_EQ(seconds_of(ftyp() + box("moov", mvhd(90000, 89) + trak(1, 90000)) +
                              moof(1, traf(tfhd(1, std::nullopt) + trun(30, &durations)))),
                   1.0);
}

// Fragments of one track add up, but different tracks run side by side, so the longest one counts
// and not their total.
TEST(Mp4Duration, FragmentsGiveTheLargestTrackSum) {
  const auto half_video = repeated(50, 9000);  // 5 s at 90000
  const auto audio = repeated(11, 48000);      // 11 s at 48000
  const Bytes one_track =
      ftyp() + kTwoTracks + moof(1, traf(tfhd(1, std::nullopt) + trun(50, &half_video))) +
      box("mdat", Bytes(64, '\x55')) + moof(2, traf(tfhd(1, std::nullopt) + trun(50, &half_video)));
  EXPECT_DOUBLE_EQ(seconds_of(one_track), 10.0);
  // Track 1 has 5 + 5 = 10 s and track 2 has 11 s: the answer is 11, not 21. Each sum is divided
  // by its own track's timescale.
  EXPECT_DOUBLE_EQ(seconds_of(one_track + moof(3, traf(tfhd(2, std::nullopt) + trun(11, &audio)))),
                   11.0);
}

TEST(Mp4Duration, RunsWithoutPerSampleDurationsUseTheHeaderThenTheTrackExtendsDefault) {
  // Each run is 30 * 3000 = 90000 units, or 1 s. The second fragment has a base data offset before
  // the default; a reader that did not step over those 8 bytes would take part of the offset for
  // the duration.
  const Bytes header_default = ftyp() + kTwoTracks + moof(1, traf(tfhd(1, 3000) + trun(30))) +
                               moof(2, traf(tfhd(1, 3000, true) + trun(30)));
  EXPECT_DOUBLE_EQ(seconds_of(header_default), 2.0);
  // The sample description index (flag 0x02) sits before the default duration, alone and
  // after a base data offset.
  const Bytes after_index = ftyp() + kTwoTracks +
                            moof(1, traf(tfhd(1, 3000, false, true) + trun(30))) +
                            moof(2, traf(tfhd(1, 3000, true, true) + trun(30)));
  EXPECT_DOUBLE_EQ(seconds_of(after_index), 2.0);
  // A version 1 media header keeps its timescale after two 64-bit times.
  const Bytes media_header_v1 = ftyp() + box("moov", mvhd(1000, 0) + trak(1, 90000, 1)) +
                                moof(1, traf(tfhd(1, 3000) + trun(30)));
  EXPECT_DOUBLE_EQ(seconds_of(media_header_v1), 1.0);

  // No duration in the run or in the fragment header, so the track-extends default applies: 60 *
  // 1500 / 90000 = 1 s.
  const Bytes with_trex = ftyp() +
                          box("moov", mvhd(1000, 0) + trak(1, 90000) + box("mvex", trex(1, 1500))) +
                          moof(1, traf(tfhd(1, std::nullopt) + trun(60)));
  EXPECT_DOUBLE_EQ(seconds_of(with_trex), 1.0);
  // The header's own default beats the track-extends one.
  const Bytes both = ftyp() +
                     box("moov", mvhd(1000, 0) + box("mvex", trex(1, 1500)) + trak(1, 90000)) +
                     moof(1, traf(tfhd(1, 6000) + trun(30)));
  // 30 * 6000 / 90000 = 2 s; the track-extends default of 1500 would have given 0.5 s. Here mvex
  // also stands before the track it refers to, so the order inside moov must not matter.
  EXPECT_DOUBLE_EQ(seconds_of(both), 2.0);

  // Neither default: the run adds nothing, so there is no usable duration.
  const Bytes neither = ftyp() + kTwoTracks + moof(1, traf(tfhd(1, std::nullopt) + trun(30)));
  // The read itself succeeds: a missing duration is reported as 0 and not as an error, since
  // seconds_of also expects `ok`.
  EXPECT_EQ(seconds_of(neither), 0.0);
  // A fragment without a run adds nothing; a track of timescale 0 gives no seconds.
  EXPECT_EQ(seconds_of(ftyp() + kTwoTracks + moof(1, traf(tfhd(1, 3000)))), 0.0);
  // Both timescales are 0 here, the movie's and the track's, so neither division may be carried
  // out.
  EXPECT_EQ(seconds_of(ftyp() + box("moov", mvhd(0, 0) + trak(1, 0)) +
                       moof(1, traf(tfhd(1, 3000) + trun(30)))),
            0.0);
}

TEST(Mp4Reader, SkipsUnknownBoxesAndAcceptsEventMessagesAndLargeSizes) {
  const auto durations = repeated(25, 3600);
  // Version 0 puts the two strings before the numbers and version 1 puts them after, so each
  // version needs its own walk through the box.
  const Bytes emsg0 = full_box(
      "emsg", 0, 0,
      Bytes("urn:scheme") + '\0' + "1" + '\0' + be32(1000) + be32(0) + be32(0) + be32(7) + "data");
  const Bytes emsg1 =
      full_box("emsg", 1, 0, be32(1000) + be64(5) + be32(0) + be32(8) + "urn:x" + '\0' + '\0');
  // 14496-12 4.2: size 1 means a 64-bit size follows; size 0 runs to the end of the file.
  const Bytes large_free = be32(1) + "free" + be64(16 + 5) + "abcde";
  const Bytes to_end = be32(0) + "mdat" + Bytes(1000, '\0');
  // The one fragment gives 25 * 3600 / 90000 = 1 s. It stands behind the unknown boxes and the
  // 64-bit size, so a wrong step over any of them would lose it. The box of size 0 has to be last,
  // as it takes in all that follows.
  const Bytes file = ftyp() + large_free + box("uuid", Bytes(16, 'u') + "x") + kTwoTracks + emsg0 +
                     moof(1, traf(tfhd(1, std::nullopt) + trun(25, &durations))) + emsg1 + to_end;
  EXPECT_DOUBLE_EQ(seconds_of(file), 1.0);
}

TEST(Mp4Reader, ASkippedBoxCutShortByTheEndOfTheFileEndsTheWalk) {
  // The segment being written: its last media data box is not complete yet, but declares no
  // more than the whole file holds.
  const auto durations = repeated(25, 3600);
  Bytes file = ftyp() + kTwoTracks + moof(1, traf(tfhd(1, std::nullopt) + trun(25, &durations)));
  // Declares 500 bytes but only 108 follow, in a file of 870 bytes. The declared size alone
  // therefore looks plausible; only offset plus size shows that the box is cut.
  file += be32(500) + "mdat" + Bytes(100, '\0');
  EXPECT_DOUBLE_EQ(seconds_of(file), 1.0);
}

// A cut at the end of the file is no error once the movie box has been read. The fragments before
// the cut count in full, and the cut one adds nothing, not even the samples that are still there.
TEST(Mp4Reader, TheLastBoxCutOffByTheEndOfTheFileGivesWhatTheBoxesBeforeItGive) {
  const auto second = repeated(25, 3600);
  const Bytes fragment = moof(1, traf(tfhd(1, std::nullopt) + trun(25, &second)));
  const Bytes whole = ftyp() + kTwoTracks + fragment + box("mdat", Bytes(64, '\x55'));
  // `whole` gives 1 s, so 1.0 means the tail was ignored; counting part of a repeated fragment
  // would give more. With 64-bit all ones, adding the size to the offset would wrap, so the end
  // must be checked without that sum. In the last case no complete fragment is left, giving 0.0
  // and still no error.
  const struct {
    const char* name;
    Bytes bytes;
    double seconds;
  } cases[] = {
      {"media data larger than the whole file", whole + be32(1'000'000) + "mdat" + Bytes(10, 0),
       1.0},
      {"64-bit size of all ones", whole + be32(1) + "mdat" + be64(~0ull), 1.0},
      {"64-bit size cut in the header", whole + be32(1) + "mdat" + be32(0), 1.0},
      {"header cut after its size", whole + be32(100) + "mo", 1.0},
      {"three bytes of a header", whole + Bytes(3, '\0'), 1.0},
      {"a fragment cut in its run", whole + fragment.substr(0, fragment.size() - 10), 1.0},
      {"a fragment cut after its header", whole + fragment.substr(0, 8), 1.0},
      {"a fragment declaring more than the file", whole + be32(1'000'000) + "moof" + fragment, 1.0},
      {"an event message cut in its string", whole + full_box("emsg", 0, 0, "urn:x").substr(0, 14),
       1.0},
      {"the first fragment cut off", ftyp() + kTwoTracks + fragment.substr(0, 30), 0.0},
  };
  for (const auto& c : cases) {
    const Mp4ReadOutcome outcome = read_bytes(c.bytes);
    // Durations mean something only after a successful read, so the test stops here on an error
    // and names the case.
    ASSERT_TRUE(outcome.ok) << c.name << ": " << outcome.error;
    EXPECT_DOUBLE_EQ(mp4_duration_seconds(outcome.durations), c.seconds) << c.name;
  }
}

// All ones is judged at the width of the header's version: 32 bits in version 0, 64 bits in
// version 1. The fragment then gives 30 * 3000 / 90000 = 1 s.
TEST(Mp4Duration, AMovieDurationOfAllOnesIsUnknownAndTheFragmentsCount) {
  const auto durations = repeated(30, 3000);
  const Bytes fragment = moof(1, traf(tfhd(1, std::nullopt) + trun(30, &durations)));
  EXPECT_DOUBLE_EQ(
      seconds_of(ftyp() + box("moov", mvhd(1000, 0xFFFFFFFF) + trak(1, 90000)) + fragment), 1.0);
  EXPECT_DOUBLE_EQ(
      seconds_of(ftyp() + box("moov", mvhd(1000, UINT64_MAX, 1) + trak(1, 90000, 1)) + fragment),
      1.0);
  // One below all ones is a duration like any other.
  EXPECT_DOUBLE_EQ(
      seconds_of(ftyp() + box("moov", mvhd(1000, 0xFFFFFFFE) + trak(1, 90000)) + fragment),
      4294967.294);
}

// Expects the exact message for each kind of broken structure. Unlike a cut media box or fragment,
// a cut ftyp or moov is an error, because nothing can be measured without them.
TEST(Mp4Reader, RejectsMalformedAndHostileStructures) {
  const auto durations = repeated(2, 3000);
  const Bytes moov = kTwoTracks;
  // Offsets add up from the builder's sizes. The track header with identifier 0 is at 32 + 8 + 108
  // + 8 = 156. A traf's first child is at 494 + 24 + 8 = 526, and a run after a 16-byte tfhd at
  // 542. In the unprintable type, "ab" is a literal of its own because a and b are hex digits and
  // would otherwise be read into the \xff escape.
  const struct {
    const char* name;
    Bytes bytes;
    const char* error;
  } cases[] = {
      {"empty", "", "no file type box (ftyp)"},
      {"no moov", ftyp(), "no movie box (moov)"},
      {"no ftyp", moov, "no file type box (ftyp)"},
      {"size below its header", ftyp() + be32(4) + "free",
       "box `free` at offset 32 declares 4 bytes, less than its header"},
      {"64-bit size below its header", ftyp() + be32(1) + "free" + be64(15),
       "box `free` at offset 32 declares 15 bytes, less than its header"},
      {"parsed box cut short", ftyp() + box("free", Bytes(400, '\0')) + moov.substr(0, 100),
       "box `moov` at offset 440 is cut short by the end of the file"},
      {"file type box cut short", ftyp().substr(0, 20),
       "box `ftyp` at offset 0 is cut short by the end of the file"},
      {"movie box with a 64-bit size cut in its header", ftyp() + be32(1) + "moov" + be32(0),
       "box `moov` at offset 32 is cut short by the end of the file"},
      {"cut-off box after a fault", ftyp() + moov + be32(4) + "free" + be32(99) + "mdat",
       "box `free` at offset 494 declares 4 bytes, less than its header"},
      {"child overruns its parent", ftyp() + box("moov", be32(64) + "trak" + Bytes(8, '\0')),
       "box `trak` at offset 40 runs past the end of its parent"},
      {"track id 0", ftyp() + box("moov", mvhd(1000, 5) + trak(0, 90000)),
       "track header at offset 156 has track identifier 0"},
      {"track declared twice", ftyp() + box("moov", trak(1, 1) + trak(1, 2)),
       "track 1 is declared twice"},
      {"track without header", ftyp() + box("moov", box("trak", box("mdia", mdhd(5)))),
       "track box at offset 40 has no track header"},
      {"undeclared track", ftyp() + moov + moof(1, traf(tfhd(3, 10) + trun(1))),
       "fragment of track 3, which the movie box does not declare"},
      {"fragment before the movie box", ftyp() + moof(1, traf(tfhd(1, 10) + trun(1))) + moov,
       "fragment of track 1, which the movie box does not declare"},
      {"run before its header", ftyp() + moov + moof(1, traf(trun(1) + tfhd(1, 10))),
       "track fragment run at offset 526 comes before its track fragment header"},
      {"run count beyond its box",
       ftyp() + moov +
           moof(1, traf(tfhd(1, std::nullopt) +
                        full_box("trun", 0, 0x300, be32(0xFFFFFFFF) + be32(1) + be32(2)))),
       "track fragment run at offset 542 lists 4294967295 samples, more than its box holds"},
      {"short movie header", ftyp() + box("moov", full_box("mvhd", 0, 0, be32(1))),
       "box `mvhd` at offset 40 is too short for its fields"},
      {"unknown movie header version", ftyp() + box("moov", full_box("mvhd", 2, 0, Bytes(40, 0))),
       "movie header version 2 is not supported"},
      {"short track extends", ftyp() + box("moov", box("mvex", full_box("trex", 0, 0, be32(1)))),
       "box `trex` at offset 48 is too short for its fields"},
      {"tfhd default beyond its box",
       ftyp() + moov + moof(1, traf(full_box("tfhd", 0, 0x8, be32(1)) + trun(2, &durations))),
       "box `tfhd` at offset 526 is too short for its fields"},
      {"second movie box", ftyp() + moov + moov, "a second movie box at offset 494"},
      {"event message string without end", ftyp() + moov + full_box("emsg", 0, 0, Bytes("no end")),
       "a string in box `emsg` at offset 494 has no end"},
      {"event message without fields",
       ftyp() + moov + full_box("emsg", 0, 0, Bytes("a") + '\0' + 'b' + '\0' + be32(1)),
       "box `emsg` at offset 494 is too short for its fields"},
      {"unprintable type", ftyp() + be32(4) + "\x01\xff" + "ab",
       "box `??ab` at offset 32 declares 4 bytes, less than its header"},
  };
  // The whole text is compared, so rewording a message in the reader means changing it here too.
  for (const auto& c : cases) {
    const Mp4ReadOutcome outcome = read_bytes(c.bytes);
    EXPECT_FALSE(outcome.ok) << c.name;
    EXPECT_EQ(outcome.error, c.error) << c.name;
  }
}

// A run without per-sample fields may claim any count in a few bytes, so the reader has to
// multiply count by default duration and never loop over or reserve the samples.
TEST(Mp4Reader, HugeCountsAreNeverAllocatedNorSummedPastSixtyFourBits) {
  // 2^32-1 samples at the largest default duration, twice: saturates instead of wrapping.
  const Bytes file =
      ftyp() + kTwoTracks +
      moof(1, traf(tfhd(1, 0xFFFFFFFF) + trun(0xFFFFFFFF) + trun(0xFFFFFFFF) + trun(0xFFFFFFFF)));
  const Mp4ReadOutcome outcome = read_bytes(file);
  ASSERT_TRUE(outcome.ok) << outcome.error;
  // One run gives (2^32 - 1)^2 = 2^64 - 2^33 + 1, which still fits in 64 bits; adding the second
  // passes the limit. The sum must then stay at the maximum.
  EXPECT_EQ(outcome.durations.tracks[0].fragment_duration, UINT64_MAX);
  // The largest movie duration over the smallest timescale does not wrap to a small value.
  const Bytes header = ftyp() + box("moov", mvhd(1, UINT64_MAX - 1, 1));
  // Turning this duration into milliseconds means multiplying by 1000, which does not fit in 64
  // bits; a wrapped product could come out as an ordinary length.
  EXPECT_GT(seconds_of(header), 1e15);
}

// Counts the reads the reader makes of bytes in memory.
class CountingInput : public Mp4Input {
 public:
  explicit CountingInput(const Bytes& bytes)
      : memory_(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()) {}
  long read_at(std::uint64_t offset, std::uint8_t* into, std::size_t size,
               std::string& error) override {
    // Counted before the call is passed on, so a read that fails counts as well.
    ++reads;
    return memory_.read_at(offset, into, size, error);
  }
  std::size_t reads = 0;

 private:
  Mp4MemoryInput memory_;
};

std::size_t reads_for(const Bytes& bytes) {
  CountingInput input(bytes);
  const Mp4ReadOutcome outcome = read_mp4_durations(input, bytes.size());
  EXPECT_TRUE(outcome.ok) << outcome.error;
  return input.reads;
}

// Guards the cost of walking a long recording: the number of reads must grow with the fragments
// and not with the boxes or samples in them.
TEST(Mp4Reader, ReadsAboutOncePerFragmentWhateverTheFragmentsSizes) {
  // Bare fragments (a 24-byte moof) between usual ones of 60 samples each.
  const auto durations = repeated(60, 1500);
  const Bytes usual = moof(2, traf(tfhd(1, std::nullopt) + trun(60, &durations)));
  // Tiny and usual fragments alternate, so a read size guessed from the previous fragment would be
  // wrong each time.
  const Bytes bare = moof(1, "");
  const Bytes media = box("mdat", Bytes(20'000, '\x55'));
  Bytes file = ftyp() + kTwoTracks;
  constexpr std::size_t kPairs = 50;
  for (std::size_t i = 0; i < kPairs; ++i) file += bare + media + usual + media;
  const std::size_t reads = reads_for(file);
  // 50 pairs are 100 fragments, so at most 104 reads. A separate read for each fragment and each
  // media box would already take about 200.
  EXPECT_LE(reads, 2 * kPairs + 4) << "reads for " << 2 * kPairs << " fragments";
}

TEST(Mp4Reader, LongEventMessageStringsCostAReadPerBufferNotPerByte) {
  // The reader must find the end of this string by looking at its bytes, since no length is
  // stored. The bound is 10,000,000 / 8192 = 1220 buffers plus 4, where a read per byte would need
  // ten million.
  constexpr std::size_t kStringBytes = 10'000'000;
  const Bytes emsg = full_box(
      "emsg", 0, 0,
      Bytes(kStringBytes, 'u') + '\0' + "1" + '\0' + be32(1000) + be32(0) + be32(0) + be32(7));
  // After a bare fragment, which once shrank the refills to a few bytes.
  const std::size_t reads = reads_for(ftyp() + kTwoTracks + moof(1, "") + emsg);
  EXPECT_LE(reads, kStringBytes / 8192 + 4) << "reads for a " << kStringBytes << "-byte string";
}

}  // namespace
}  // namespace xelvo
