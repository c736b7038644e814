#include "storage/duration_memo.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "storage/recordings.hpp"
#include "tests/unit/storage/mp4_box_builder.hpp"
#include "tests/unit/storage/mp4_fixtures.hpp"
#include "tests/unit/storage/storage_test_tree.hpp"

namespace xelvo {
namespace {

using testing::ScratchTree;
using namespace testing::fixtures;
using namespace testing::mp4;
namespace fs = std::filesystem;
using namespace std::string_literals;

std::string answer_text(const std::expected<RecordingsMeasure, std::string>& answer) {
  if (!answer) return "error: " + answer.error();
  char text[96];
  std::snprintf(text, sizeof text, "%llu bytes, %a s",
                static_cast<unsigned long long>(answer->used_bytes), answer->recorded_seconds);
  return text;
}

std::string answer_text(const std::expected<double, std::string>& answer) {
  if (!answer) return "error: " + answer.error();
  char text[64];
  std::snprintf(text, sizeof text, "%a s", *answer);
  return text;
}

void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::uint32_t read_be32(const std::string& bytes, std::size_t at) {
  std::uint32_t value = 0;
  for (std::size_t i = 0; i < 4; ++i)
    value = value << 8 | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

// Top-level boxes of bytes that may be cut or changed: stops at the first header that is
// incomplete or impossible.
std::vector<TopLevelBox> boxes_of(const std::string& bytes) {
  std::vector<TopLevelBox> boxes;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const std::size_t size = read_be32(bytes, at);
    if (size < 8) break;
    boxes.push_back({bytes.substr(at + 4, 4), at, at + size});
    at += size;
  }
  return boxes;
}

// The same number of bytes saying another duration: the movie header's duration halved
// where it gives one, else the last fragment turned into a free box, else one byte changed.
std::string with_other_duration(std::string bytes) {
  const std::size_t mvhd = bytes.find("mvhd");
  if (mvhd != std::string::npos && mvhd + 28 <= bytes.size() && bytes[mvhd + 4] == 0) {
    const std::size_t at = mvhd + 20;  // version 0: flags, creation, modification, timescale
    const std::uint32_t duration = read_be32(bytes, at);
    if (duration > 1) {
      bytes.replace(at, 4, be32(duration / 2));
      return bytes;
    }
  }
  const std::vector<TopLevelBox> boxes = boxes_of(bytes);
  for (auto box = boxes.rbegin(); box != boxes.rend(); ++box) {
    if (box->type != "moof") continue;
    bytes.replace(box->start + 4, 4, "free");
    return bytes;
  }
  if (!bytes.empty()) bytes.back() = static_cast<char>(bytes.back() ^ 0x5a);
  return bytes;
}

timespec modification_time(const fs::path& path) {
  struct stat status {};
  EXPECT_EQ(::lstat(path.c_str(), &status), 0) << path;
  return status.st_mtim;
}

void set_modification_time(const fs::path& path, timespec time) {
  const timespec times[2] = {time, time};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
}

// A tree of recordings changed at random between polls in every way a writer, the retention
// worker or a user can change it, each poll checked against a fresh read of every file.
class RandomRecordings {
 public:
  RandomRecordings(const fs::path& directory, std::uint32_t seed)
      : directory_(directory), random_(seed) {
    for (const char* name :
         {"ffmpeg-progressive.mp4", "ffmpeg-fragmented.mp4", "gstreamer-fragmented.mp4"}) {
      sources_.push_back(read_file(fixture_directory() / name));
    }
    const std::vector<TopLevelBox> boxes = boxes_of(sources_[1]);
    for (std::size_t i = 0; i + 1 < boxes.size() && fragment_.empty(); ++i) {
      if (boxes[i].type == "moof" && boxes[i + 1].type == "mdat") {
        fragment_ = sources_[1].substr(boxes[i].start, boxes[i + 1].end - boxes[i].start);
      }
    }
    EXPECT_FALSE(fragment_.empty());
    fs::create_directories(directory_ / "day" / "hour");
    add("whole-1.mp4", sources_[0]);
    add("whole-2.mp4", sources_[1]);
    add("day/whole-3.MP4", sources_[2]);
    add("day/cut-1.mp4", cut(sources_[1]));
    add("day/hour/cut-2.mp4", cut(sources_[2]));
    add("day/hour/cut-3.mp4", cut(sources_[0]));
    add("notes.ts", std::string(5000, 'x'));
    add("day/.mp4", sources_[1]);
    add("day/hour/partial.mp4.part", cut(sources_[1]));
  }

  std::string mutate_one(DurationMemo& memo) {
    auto recordings = collect_recordings(directory_);
    EXPECT_TRUE(recordings) << recordings.error();
    if (!recordings || recordings->empty() || pick(8) == 0) {
      const std::string name =
          "added-" + std::to_string(++added_) + (pick(4) == 0 ? ".ts" : ".mp4");
      add(name, some_content());
      return "add " + name;
    }
    const fs::path target = (*recordings)[pick(recordings->size())].path;
    const std::string bytes = read_file(target);
    const timespec modified = modification_time(target);
    switch (pick(8)) {
      case 0: {
        std::ofstream(target, std::ios::binary | std::ios::app) << fragment_;
        return "append a fragment to " + target.string();
      }
      case 1: {
        EXPECT_EQ(::truncate(target.c_str(), static_cast<off_t>(pick(bytes.size() + 1))), 0);
        return "truncate " + target.string();
      }
      case 2: {
        const fs::path replacement = target.string() + ".new";
        write_file(replacement, with_other_duration(bytes));
        set_modification_time(replacement, modified);
        fs::rename(replacement, target);
        return "replace by rename with the same size and time " + target.string();
      }
      case 3:
        rewrite_in_place(target, with_other_duration(bytes), modified);
        return "rewrite in place with the same size and time " + target.string();
      case 6: {
        // Written, measured and rewritten within moments, most likely all within one tick
        // of the file system's clock: only the moment of measuring can tell the memo then.
        const std::string written = some_content();
        write_file(target, written);
        struct stat status {};
        EXPECT_EQ(::lstat(target.c_str(), &status), 0);
        (void)memo.duration_of(Recording{
            target, {}, static_cast<std::uint64_t>(status.st_size), file_identity_of(status)});
        rewrite_in_place(target, with_other_duration(written), status.st_mtim);
        return "write, measure and rewrite in place at once " + target.string();
      }
      case 4:
        fs::remove(target);
        return "delete " + target.string();
      case 5: {
        fs::remove(target);
        fs::create_symlink(fixture_directory() / "ffmpeg-progressive.mp4", target);
        return "turn into a link " + target.string();
      }
      default: {
        write_file(target, some_content());
        return "rewrite " + target.string();
      }
    }
  }

 private:
  std::size_t pick(std::size_t count) {
    return std::uniform_int_distribution<std::size_t>(0, count - 1)(random_);
  }
  static void rewrite_in_place(const fs::path& target, const std::string& bytes,
                               timespec modified) {
    std::fstream(target, std::ios::binary | std::ios::in | std::ios::out)
        .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    set_modification_time(target, modified);
  }
  std::string cut(const std::string& bytes) { return bytes.substr(0, pick(bytes.size())); }
  std::string some_content() {
    const std::string& source = sources_[pick(sources_.size())];
    return pick(2) == 0 ? source : cut(source);
  }
  void add(const std::string& relative, const std::string& bytes) {
    write_file(directory_ / relative, bytes);
  }

  fs::path directory_;
  std::mt19937 random_;
  std::vector<std::string> sources_;
  std::string fragment_;  // one movie fragment and its media
  int added_ = 0;
};

// Long enough for every file written before it to be trusted by the memo afterwards.
void let_files_settle() {
  std::this_thread::sleep_for(kTimestampGranularity + std::chrono::milliseconds(100));
}

TEST(DurationMemo, EveryPollAnswersWhatAFreshReadOfEveryFileAnswers) {
  const char* seed_text = std::getenv("XELVO_TEST_SEED");
  const std::uint32_t seed =
      seed_text != nullptr ? static_cast<std::uint32_t>(std::strtoul(seed_text, nullptr, 10)) : 28;
  SCOPED_TRACE("XELVO_TEST_SEED=" + std::to_string(seed));
  ScratchTree tree;
  const fs::path directory = tree.path("out/dozuzuz");
  RandomRecordings recordings(directory, seed);
  DurationMemo memo;

  constexpr int kSettledRounds = 4;  // each starts with every entry old enough to trust
  constexpr int kChangesPerRound = 25;
  std::uint64_t answered_from_memo = 0;
  for (int round = 0; round < kSettledRounds; ++round) {
    let_files_settle();
    (void)measure_recordings(directory, memo);
    for (int change = 0; change < kChangesPerRound; ++change) {
      const std::string what = recordings.mutate_one(memo);
      SCOPED_TRACE("round " + std::to_string(round) + ", change " + std::to_string(change) + ": " +
                   what);
      EXPECT_EQ(answer_text(measure_recordings(directory, memo)),
                answer_text(measure_recordings(directory)));
      // The whole answer stops at the first failing file; each file on its own says more.
      auto listed = collect_recordings(directory);
      ASSERT_TRUE(listed) << listed.error();
      std::uint64_t measured = 0;
      const std::uint64_t read_before = memo.files_read();
      for (const Recording& recording : *listed) {
        if (!has_mp4_extension(recording.path.filename().native())) continue;
        ++measured;
        EXPECT_EQ(answer_text(memo.duration_of(recording)),
                  answer_text(recording_duration(recording.path)))
            << recording.path;
      }
      answered_from_memo += measured - (memo.files_read() - read_before);
    }
  }
  // A memo that never answers would pass the comparisons above without testing anything.
  EXPECT_GT(answered_from_memo, 0u);
}

// Polls of files that no longer change read none of them once they are old enough to trust;
// until then each poll reads them again.
TEST(DurationMemo, RereadsOnlyWhatChangedOrIsTooRecentToTrust) {
  struct Case {
    std::chrono::nanoseconds granularity;
    std::uint64_t read_by_second_poll;
  };
  for (const Case& c : {Case{std::chrono::nanoseconds(0), 0}, Case{std::chrono::hours(1), 3}}) {
    SCOPED_TRACE("granularity " + std::to_string(c.granularity.count()) + " ns");
    ScratchTree tree;
    const fs::path directory = tree.path("out/dozuzuz");
    const Bytes movie = ftyp() + box("moov", mvhd(1000, 90500) + trak(1, 90000));
    for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) tree.bytes("out/dozuzuz/"s + name, movie);
    tree.file("out/dozuzuz/d.ts", 1000);
    DurationMemo memo(c.granularity);

    ASSERT_TRUE(measure_recordings(directory, memo));
    EXPECT_EQ(memo.files_read(), 3u);
    auto second = measure_recordings(directory, memo);
    ASSERT_TRUE(second) << second.error();
    EXPECT_DOUBLE_EQ(second->recorded_seconds, 3 * 90.5);
    EXPECT_EQ(memo.files_read(), 3u + c.read_by_second_poll);

    // Another size: a rewrite of the same size within the tick of its measurement is what
    // the granularity guards against, and the case without one would not see it.
    tree.bytes("out/dozuzuz/b.mp4",
               ftyp() + box("moov", mvhd(1000, 30000) + trak(1, 90000)) + box("free", ""));
    const std::uint64_t before = memo.files_read();
    auto third = measure_recordings(directory, memo);
    ASSERT_TRUE(third) << third.error();
    EXPECT_DOUBLE_EQ(third->recorded_seconds, 2 * 90.5 + 30);
    EXPECT_EQ(memo.files_read() - before, c.read_by_second_poll == 0 ? 1u : 3u);
  }
}

// A memo with a neighbour reads only what the neighbour cannot vouch for under the same rule:
// files it never measured, and files that changed since it did.
TEST(DurationMemo, TakesTheNeighboursTrustedAnswersAndReadsTheRest) {
  ScratchTree tree;
  const fs::path directory = tree.path("out/dozuzuz");
  const Bytes movie = ftyp() + box("moov", mvhd(1000, 90500) + trak(1, 90000));
  for (const char* name : {"a.mp4", "b.mp4", "c.mp4"}) tree.bytes("out/dozuzuz/"s + name, movie);
  auto poll = std::make_shared<DurationMemo>(std::chrono::nanoseconds(0));
  ASSERT_TRUE(measure_recordings(directory, *poll));
  ASSERT_EQ(poll->files_read(), 3u);

  tree.bytes("out/dozuzuz/d.mp4", movie);
  tree.bytes("out/dozuzuz/b.mp4", ftyp() + box("moov", mvhd(1000, 30000) + trak(1, 90000)));
  const fs::path c = directory / "c.mp4";
  fs::last_write_time(c, fs::last_write_time(c) - std::chrono::seconds(10));
  DurationMemo view(poll, std::chrono::nanoseconds(0));
  auto listed = measure_recordings(directory, view);
  ASSERT_TRUE(listed) << listed.error();
  EXPECT_DOUBLE_EQ(listed->recorded_seconds, 3 * 90.5 + 30);
  EXPECT_EQ(view.files_read(), 3u);  // b (another size), c (another time), d (new)
  EXPECT_EQ(poll->files_read(), 3u);

  // Taken answers are its own: the next listing reads nothing, even with the neighbour gone.
  poll->keep_only({});
  ASSERT_TRUE(measure_recordings(directory, view));
  EXPECT_EQ(view.files_read(), 3u);
}

TEST(DurationMemo, HoldsOnlyTheFilesOfTheLastListing) {
  ScratchTree tree;
  const fs::path directory = tree.path("out/dozuzuz");
  const Bytes movie = ftyp() + box("moov", mvhd(1000, 1000) + trak(1, 90000));
  for (const char* name : {"a.mp4", "b.mp4", "sub/c.mp4", "sub/d.mp4", "e.mp4"}) {
    tree.bytes("out/dozuzuz/"s + name, movie);
  }
  tree.bytes("out/dozuzuz/broken.mp4", "not a movie");
  DurationMemo memo(std::chrono::nanoseconds(0));
  EXPECT_FALSE(measure_recordings(directory, memo));
  // Every file measured so far is kept: the failure is the answer of a file, not of the poll.
  auto listed = collect_recordings(directory);
  ASSERT_TRUE(listed) << listed.error();
  for (const Recording& recording : *listed) (void)memo.duration_of(recording);
  EXPECT_EQ(memo.size(), 6u);

  fs::remove(directory / "broken.mp4");
  fs::remove(directory / "a.mp4");
  fs::remove_all(directory / "sub");
  fs::remove(directory / "b.mp4");
  fs::create_symlink(directory / "e.mp4", directory / "b.mp4");
  ASSERT_TRUE(measure_recordings(directory, memo));
  EXPECT_EQ(memo.size(), 1u);

  fs::remove_all(directory);
  ASSERT_TRUE(measure_recordings(directory, memo));
  EXPECT_EQ(memo.size(), 0u);
}

}  // namespace
}  // namespace xelvo
