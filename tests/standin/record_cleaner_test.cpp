/*
 * Checks which recorded segments are deleted for their age, using files whose names carry a chosen
 * start time. The fixture expands one pattern inside a temporary folder, and the tests put the
 * same pattern into the configuration they parse, so that the cleaner looks where the helper
 * wrote. One test asks only for the list of due segments; the other runs a whole pass and looks at
 * what is left on disk.
 */
#include "standin/record_cleaner.hpp"

#include <gtest/gtest.h>

#include <fstream>

#include "standin/record_path.hpp"
#include "standin_test_support.hpp"

namespace standin {
namespace {

using namespace std::chrono;
namespace fs = std::filesystem;

void touch(const fs::path& file) {
  fs::create_directories(file.parent_path());
  std::ofstream(file) << "x";
}

class RecordCleanerTest : public ::testing::Test {
 protected:
  void SetUp() override { dir = make_temp_dir("cleaner"); }
  void TearDown() override { fs::remove_all(dir); }

  std::string pattern() const { return dir.string() + "/%path/%Y-%m-%d_%H-%M-%S-%f"; }

  // A segment of `path` whose name says it began `age` before `now`.
  fs::path segment(const std::string& path, system_clock::duration age) const {
    // The file itself is written just now; only the start time in its name makes it old.
    const fs::path file = expand_record_path(pattern(), path, now - age) + ".mp4";
    touch(file);
    return file;
  }

  fs::path dir;
  // Taken once per test, so that segment names and the cleaner's cutoff are measured from the same
  // instant.
  const system_clock::time_point now = system_clock::now();
};

TEST_F(RecordCleanerTest, OnlyClosedSegmentsOlderThanTheAgeAreDue) {
  const fs::path old = segment("cam", hours(2));
  const fs::path open_old = segment("cam", hours(3));
  segment("cam", minutes(30));
  segment("other", hours(5));
  touch(dir / "cam" / "notes.txt");
  touch(dir / "cam" / "2020.mp4");
  const auto is_open = [&](const fs::path& file) { return file == open_old; };

  struct Case {
    const char* what;
    const char* settings;
    std::vector<fs::path> due;
  };
  // At one hour only the closed two-hour-old segment is due: the three-hour-old one is open, the
  // 30-minute-old one too young, and the other files belong to another path or do not fit the
  // pattern.
  const Case cases[] = {
      {"one hour", "record: true\n    recordDeleteAfter: 1h", {old}},
      {"three days", "record: true\n    recordDeleteAfter: 3d", {}},
      {"zero turns deletion off", "record: true\n    recordDeleteAfter: 0s", {}},
      {"a path that does not record", "record: false\n    recordDeleteAfter: 1h", {}},
  };
  for (const auto& c : cases) {
    auto config =
        parse_config("paths:\n  cam:\n    recordPath: " + pattern() + "\n    " + c.settings + "\n");
    ASSERT_TRUE(config) << config.error();
    EXPECT_EQ(expired_segments(config->paths[0].settings, "cam", now, is_open), c.due) << c.what;
  }
}

TEST_F(RecordCleanerTest, APassDeletesDueSegmentsOfNamedAndPublishedPaths) {
  // cam takes the default of 10 minutes, while kept overrides it with 0s and so loses nothing.
  auto config = parse_config("pathDefaults:\n  record: true\n  recordPath: " + pattern() +
                             "\n  recordDeleteAfter: 10m\npaths:\n  kept:\n"
                             "    recordDeleteAfter: 0s\n  cam:\n  all_others:\n");
  ASSERT_TRUE(config) << config.error();
  const fs::path cam_old = segment("cam", hours(1));
  const fs::path cam_new = segment("cam", minutes(1));
  const fs::path kept_old = segment("kept", hours(1));
  const fs::path published_old = segment("live", hours(1));
  const fs::path unknown_old = segment("gone", hours(1));

  // `live` is not named in the configuration: it is reached through this list and takes its
  // settings from all_others. `gone` is in neither, so its old segment stays.
  RecordCleaner cleaner(*config, [] { return std::vector<std::string>{"live"}; });
  cleaner.clean(now);

  EXPECT_FALSE(fs::exists(cam_old));
  EXPECT_TRUE(fs::exists(cam_new));
  EXPECT_TRUE(fs::exists(kept_old));
  EXPECT_FALSE(fs::exists(published_old));
  EXPECT_TRUE(fs::exists(unknown_old));
}

}  // namespace
}  // namespace standin
