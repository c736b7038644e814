/*
 * Checks how a listing of recorded segments becomes sessions: a segment's start comes from its
 * name, or else from its modification time and length, and segments that follow each other closely
 * are joined. The expected epoch values hold for Central European local time, so the tests that
 * depend on the zone run in the CentralEuropeanTime fixture under several names. Grouping is tried
 * on segments made by hand; sessions_in then runs the whole path over files, with list_recordings
 * feeding recording_sessions_of and recording_duration measuring each segment.
 */
#include "storage/recording_sessions.hpp"

#include <gtest/gtest.h>

#include "tests/unit/storage/central_european_time.hpp"
#include "tests/unit/storage/mp4_box_builder.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"

namespace xelvo {
namespace {

using testing::CentralEuropeanTime;
using testing::ScratchTree;
using namespace testing::mp4;

using SegmentStartFromName = CentralEuropeanTime;

TEST_F(SegmentStartFromName, ReadsLocalTimeWithMicrosecondsAndRefusesOtherNames) {
  // Starts are microseconds since the epoch. 13:45:07 in summer is 11:45:07 UTC, hence
  // 1'714'563'907 s, followed by the six digits of the fraction. Month 13 or hour 24 refuses the
  // name, while 30 February and second 60 are carried into the next month or minute.
  const struct {
    const char* name;
    std::optional<std::int64_t> start_us;
  } cases[] = {
      {"2024-05-01_13-45-07-123456.mp4", 1'714'563'907'123'456},  // summer, UTC+2
      {"2024-01-15_08-00-00-000000.mp4", 1'705'302'000'000'000},  // winter, UTC+1
      {"2024-01-15_08-00-00-000000.MP4", 1'705'302'000'000'000},
      // Beside the changes of offset, and names the calendar or the clock does not have.
      {"2024-03-31_01-59-59-000000.mp4", 1'711'846'799'000'000},
      {"2024-03-31_02-30-00-000000.mp4", 1'711'848'600'000'000},  // skipped: as 03:30 CEST
      {"2024-03-31_03-00-00-000000.mp4", 1'711'846'800'000'000},
      {"2024-10-27_01-59-59-000000.mp4", 1'729'987'199'000'000},
      {"2024-10-27_03-00-00-000000.mp4", 1'729'994'400'000'000},
      {"2024-02-30_08-00-00-000000.mp4", 1'709'276'400'000'000},  // as 1 March
      {"2024-01-15_08-00-60-000000.mp4", 1'705'302'060'000'000},  // a leap second, as 08:01
      {"2024-01-15_08-00-00-00000.mp4", std::nullopt},            // five fraction digits
      {"2024-01-15_08-00-00.mp4", std::nullopt},
      {"2024-01-15_08-00-00-000000x.mp4", std::nullopt},
      {"2024-13-15_08-00-00-000000.mp4", std::nullopt},
      {"2024-01-15 08-00-00-000000.mp4", std::nullopt},
      {"2024-01-15_24-00-00-000000.mp4", std::nullopt},
      {"2024-01-15_08-00-00-000000", std::nullopt},
      {"camera.mp4", std::nullopt},
  };
  // From 01:59:59 to 03:00:00 on the clock is one second in March but 7201 seconds in October, as
  // the expected values show.
  for (const auto& c : cases) {
    EXPECT_EQ(segment_start_from_name(c.name), c.start_us) << c.name;
  }
}

using LocalIsoTime = CentralEuropeanTime;

TEST_F(LocalIsoTime, GivesTheSecondWithTheOffsetOfItsSeason) {
  // The fraction .923456 is dropped, not rounded up to second 08.
  EXPECT_EQ(local_iso_time(1'714'563'907'923'456), "2024-05-01T13:45:07+02:00");
  EXPECT_EQ(local_iso_time(1'705'302'000'000'000), "2024-01-15T08:00:00+01:00");
}

// Starts are in microseconds but lengths in seconds: a start of 11'000'000 with 5.0 runs from
// second 11 to second 16. The fixed 100 bytes make a session's byte total easy to predict.
RecordingSegment segment(const char* name, std::int64_t start_us, double seconds) {
  RecordingSegment made;
  made.name = name;
  made.start_us = start_us;
  made.seconds = seconds;
  made.bytes = 100;
  return made;
}

// Keeps the order of the sessions and of the segments within each, so one comparison checks the
// grouping and both orders.
std::vector<std::vector<std::string>> names_of(const std::vector<RecordingSession>& sessions) {
  std::vector<std::vector<std::string>> names;
  for (const RecordingSession& session : sessions) {
    auto& row = names.emplace_back();
    for (const RecordingSegment& part : session.segments) row.push_back(part.name);
  }
  return names;
}

TEST(GroupRecordingSessions, JoinsSegmentsWithinOneSecondOfTheSessionEndNewestFirst) {
  using Names = std::vector<std::vector<std::string>>;
  // A session's end is the latest end so far, not that of the segment added last: with a ending at
  // 60 s and b at 2 s, c at 60.5 s still joins.
  const struct {
    const char* label;
    std::vector<RecordingSegment> segments;
    Names sessions;
  } cases[] = {
      {"a gap of exactly one second joins",
       {segment("a", 0, 10.0), segment("b", 11'000'000, 5.0)},
       {{"a", "b"}}},
      {"a gap just over one second splits",
       {segment("a", 0, 10.0), segment("b", 11'000'001, 5.0)},
       {{"b"}, {"a"}}},
      {"an overlap joins", {segment("a", 0, 10.0), segment("b", 4'000'000, 10.0)}, {{"a", "b"}}},
      {"a short segment inside a long one keeps the long end",
       {segment("a", 0, 60.0), segment("b", 1'000'000, 1.0), segment("c", 60'500'000, 1.0)},
       {{"a", "b", "c"}}},
      {"the input order does not matter",
       {segment("c", 100'000'000, 5.0), segment("a", 0, 5.0), segment("b", 5'000'000, 5.0)},
       {{"c"}, {"a", "b"}}},
      {"no segments, no sessions", {}, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(names_of(group_recording_sessions(c.segments)), c.sessions) << c.label;
  }
}

TEST(GroupRecordingSessions, SumsSecondsAndBytesAndCarriesTheSegmentBeingWritten) {
  std::vector<RecordingSegment> segments = {segment("a", 5'000'000, 2.5),
                                            segment("b", 7'500'000, 1.25)};
  // One segment still being written is enough to mark the whole session.
  segments[1].being_written = true;
  const auto sessions = group_recording_sessions(segments);
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(sessions[0].start_us, 5'000'000);
  EXPECT_DOUBLE_EQ(sessions[0].seconds, 3.75);
  EXPECT_EQ(sessions[0].bytes, 200u);
  EXPECT_TRUE(sessions[0].being_written);
}

// With 1000 units to the second, the movie header's duration is the number of milliseconds itself.
// The value does not change the movie's size, which the byte check below relies on.
Bytes movie_of_milliseconds(std::uint32_t milliseconds) {
  return ftyp() + box("moov", mvhd(1000, milliseconds) + trak(1, 90000));
}

using ListRecordingSessions = CentralEuropeanTime;

// The sessions of a directory's listing, every segment read afresh.
std::expected<std::vector<RecordingSession>, std::string> sessions_in(
    const std::filesystem::path& directory, const BeingWritten& being_written) {
  auto recordings = list_recordings(directory);
  if (!recordings) return std::unexpected(recordings.error());
  return recording_sessions_of(
      directory, *recordings, being_written,
      [](const Recording& recording) { return recording_duration(recording.path); });
}

TEST_F(ListRecordingSessions, MeasuresNamedAndUnnamedSegmentsDirectlyInTheDirectory) {
  ScratchTree tree;
  tree.bytes("rec/2024-01-15_08-00-00-000000.mp4", movie_of_milliseconds(10'000));
  tree.bytes("rec/2024-01-15_08-00-10-500000.mp4", movie_of_milliseconds(4'000));
  // No time in the name: it ended at its modification time.
  const auto unnamed = tree.bytes("rec/camera.mp4", movie_of_milliseconds(2'000));
  // Set by hand, because writing the file stamps the present time. The 2 s movie then begins at
  // 1'705'303'000 - 2 = 1'705'302'998 s, later than the named session, so it is listed first.
  ScratchTree::set_mtime(unnamed, 1'705'303'000, 0);
  tree.file("rec/notes.txt", 10);
  tree.bytes("rec/older/2024-01-15_07-00-00-000000.mp4", movie_of_milliseconds(1'000));

  // Neither notes.txt nor the movie in the subdirectory may show up. The two named segments are
  // 0.5 s apart and therefore join.
  auto sessions = sessions_in(tree.path("rec"), nullptr);
  ASSERT_TRUE(sessions) << sessions.error();
  EXPECT_EQ(
      names_of(*sessions),
      (std::vector<std::vector<std::string>>{
          {"camera.mp4"}, {"2024-01-15_08-00-00-000000.mp4", "2024-01-15_08-00-10-500000.mp4"}}));
  EXPECT_EQ((*sessions)[0].start_us, 1'705'302'998'000'000);
  // This is 10 s + 4 s; the half second between the segments is not counted.
  EXPECT_DOUBLE_EQ((*sessions)[1].seconds, 14.0);
  EXPECT_EQ((*sessions)[1].bytes, 2 * movie_of_milliseconds(1).size());

  EXPECT_TRUE(sessions_in(tree.path("missing"), nullptr)->empty());
}

TEST_F(ListRecordingSessions, AnUnreadableSegmentFailsTheListUnlessItIsBeingWritten) {
  ScratchTree tree;
  tree.bytes("rec/2024-01-15_08-00-00-000000.mp4", movie_of_milliseconds(10'000));
  tree.bytes("rec/2024-01-15_08-00-10-000000.mp4", ftyp());

  auto failed = sessions_in(tree.path("rec"), nullptr);
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().find("2024-01-15_08-00-10-000000.mp4"), std::string::npos)
      << failed.error();

  // The predicate picks the segment that cannot be measured, so its failure is tolerated and it
  // adds 0 s. It starts at 08:00:10, just where the first one ends, and so joins that session.
  auto sessions = sessions_in(tree.path("rec"), [](const Recording& recording) {
    return recording.path.filename() == "2024-01-15_08-00-10-000000.mp4";
  });
  ASSERT_TRUE(sessions) << sessions.error();
  ASSERT_EQ(sessions->size(), 1u);
  EXPECT_TRUE((*sessions)[0].being_written);
  EXPECT_FALSE((*sessions)[0].segments[0].being_written);
  EXPECT_TRUE((*sessions)[0].segments[1].being_written);
  EXPECT_DOUBLE_EQ((*sessions)[0].seconds, 10.0);
}

}  // namespace
}  // namespace xelvo
