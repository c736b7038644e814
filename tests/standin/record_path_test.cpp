/*
 * Checks how recording times become file names and are found again from them, how RFC 3339 text is
 * read and written, and how an MP4 file's length is measured. Expanding a pattern writes the names
 * that the search then has to recognise and sort. The fixture sets the process's time zone around
 * each of its tests, because those names depend on it; the duration test has no such need and
 * stands outside the fixture.
 */
#include "standin/record_path.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "standin/mp4_duration.hpp"
#include "standin/path_registry.hpp"
#include "standin_test_support.hpp"

namespace standin {
namespace {

using namespace std::chrono;

// File names carry local time; the cases below are written for UTC.
class RecordPathTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* tz = std::getenv("TZ");
    // Copied into a string, since the setenv below may invalidate the pointer that getenv
    // returned.
    saved_tz = tz ? std::optional<std::string>(tz) : std::nullopt;
    setenv("TZ", "UTC", 1);
    // Makes the C library take up the changed TZ.
    tzset();
  }
  void TearDown() override {
    // A TZ that was unset goes back to being unset, which is not the same as set but empty.
    if (saved_tz) {
      setenv("TZ", saved_tz->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }
  std::optional<std::string> saved_tz;
};

TEST_F(RecordPathTest, ExpandsEveryPlaceholder) {
  // The 60 microseconds must come out padded to six digits, 000060.
  const auto time = sys_days{2026y / 1 / 2} + 3h + 4min + 5s + microseconds(60);
  struct Case {
    const char* pattern;
    const char* expected;
  };
  const Case cases[] = {
      {"./recordings/%path/%Y-%m-%d_%H-%M-%S-%f",
       "./recordings/dozuzuz/2026-01-02_03-04-05-000060"},
      {"/rec/%path/%path-%Y", "/rec/dozuzuz/dozuzuz-2026"},
      {"/a b/\"q\"/%Y/%m/%d/%H%M%S.%f", "/a b/\"q\"/2026/01/02/030405.000060"},
      {"/plain", "/plain"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(expand_record_path(c.pattern, "dozuzuz", time), c.expected) << c.pattern;
  }
}

TEST_F(RecordPathTest, FindsSegmentsByPatternInTimeOrder) {
  const auto dir = make_temp_dir("find");
  const std::string pattern = dir.string() + "/%path/%Y/%m-%d_%H-%M-%S-%f";
  const auto early = sys_days{2025y / 12 / 31} + 23h + 59min + 59s + microseconds(999999);
  const auto late = sys_days{2026y / 1 / 1} + 0h;
  // The later segment is created first, so creation order cannot pass for time order. The two are
  // one microsecond apart but fall into different %Y folders.
  for (system_clock::time_point time :
       {system_clock::time_point(late), system_clock::time_point(early)}) {
    std::filesystem::path file = expand_record_path(pattern, "dozuzuz", time) + ".mp4";
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
  }
  std::filesystem::create_directories(dir / "other" / "2026");
  std::ofstream(dir / "other" / "2026" / "01-01_00-00-00-000000.mp4") << "x";
  // Differs from a segment's name only by what follows .mp4.
  std::ofstream(dir / "dozuzuz" / "2026" / "01-01_00-00-00-000000.mp4.part") << "x";
  // A name the pattern matches but no clock time fits: not a segment of long ago.
  std::filesystem::create_directories(dir / "dozuzuz" / "9999");
  std::ofstream(dir / "dozuzuz" / "9999" / "12-31_23-59-59-999999.mp4") << "x";
  // Links with a segment's name, to a file and to a folder of segments elsewhere, are skipped.
  std::ofstream(dir / "secret.mp4") << "private";
  std::filesystem::create_symlink(dir / "secret.mp4",
                                  dir / "dozuzuz" / "2026" / "01-01_00-00-01-000000.mp4");
  std::filesystem::create_directories(dir / "elsewhere");
  std::ofstream(dir / "elsewhere" / "01-01_00-00-02-000000.mp4") << "x";
  // The link's name fits %Y and the file behind it fits the rest of the pattern, so following the
  // link would yield a third result.
  std::filesystem::create_directory_symlink(dir / "elsewhere", dir / "dozuzuz" / "2027");

  const auto found = find_segment_files(pattern, "dozuzuz");
  ASSERT_EQ(found.size(), 2u);
  EXPECT_EQ(found[0].start, early);
  EXPECT_EQ(found[1].start, late);
  EXPECT_TRUE(find_segment_files(dir.string() + "/missing/%Y", "dozuzuz").empty());
  std::filesystem::remove_all(dir);
}

TEST_F(RecordPathTest, ReadsAndWritesRfc3339) {
  const auto time = sys_days{2026y / 12 / 16} + 1h + 2min + 3s + microseconds(456789);
  EXPECT_EQ(format_rfc3339(time), "2026-12-16T01:02:03.456789Z");
  struct Case {
    const char* text;
    std::optional<system_clock::time_point> expected;
  };
  // The offset is taken off to reach UTC: 03:02:03+02:00 is 01:02:03, and 23:32:03-01:30 is
  // 01:02:03 on the next day. The last case is 10:00 on 31 December 2262 in UTC, still past the
  // clock's end in April of that year.
  const Case cases[] = {
      {"2026-12-16T01:02:03.456789Z", time},
      {"2026-12-16T03:02:03.456789+02:00", time},
      {"2026-12-15T23:32:03.456789-01:30", time},
      {"2026-12-16T01:02:03Z", time - microseconds(456789)},
      {"2026-12-16T01:02:03.4Z", time - microseconds(56789)},
      {"2026-12-16 01:02:03Z", std::nullopt},
      {"2026-12-16T01:02:03", std::nullopt},
      {"2026-12-16T01:02:03.Z", std::nullopt},
      {"2026-12-16T01:02:03Zjunk", std::nullopt},
      {"", std::nullopt},
      // Beyond what the clock holds (2262), not a time long ago.
      {"9999-12-31T23:59:59.999999Z", std::nullopt},
      {"2263-01-01T00:00:00+14:00", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_rfc3339(c.text), c.expected) << c.text;
}

TEST(Mp4DurationTest, MeasuresFragmentsOfCompleteAndTruncatedFiles) {
  const auto dir = make_temp_dir("mp4");
  const auto file = dir / "clip.mp4";
  // 90 frames at 30 a second last 3 s.
  write_fragmented_mp4(file, 90);
  const auto whole = mp4_duration_seconds(file);
  ASSERT_TRUE(whole);
  EXPECT_NEAR(*whole, 3.0, 1e-6);

  // Cut inside the last media data: the complete fragments still count.
  const auto size = std::filesystem::file_size(file);
  std::filesystem::resize_file(file, size - 200);
  const auto truncated = mp4_duration_seconds(file);
  ASSERT_TRUE(truncated);
  // Without the last fragment two of one second each remain, hence the floor of 2.0.
  EXPECT_GE(*truncated, 2.0);
  EXPECT_LE(*truncated, 3.0);

  std::filesystem::resize_file(file, 0);
  // A file with no movie in it gives no value rather than a length of zero, and so does a missing
  // one.
  EXPECT_FALSE(mp4_duration_seconds(file));
  std::ofstream(dir / "text.mp4") << "not an mp4 at all";
  EXPECT_FALSE(mp4_duration_seconds(dir / "text.mp4"));
  EXPECT_FALSE(mp4_duration_seconds(dir / "missing.mp4"));
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace standin
