// measure_recordings over many ten-minute fragmented segments with one-second fragments.
//
// The segments are a real ffmpeg fragmented MP4 (600 s, 600 moof boxes) re-laid out so that
// each fragment's media data spans 256 KiB of holes: the files are sparse and cost about
// one disk block per fragment, yet the reader must skip realistic distances.
//
// Prints: warm wall time of measure_recordings; bytes read and read calls per fragment;
// the floor of a bare loop that preads only the top-level box headers of the same files;
// ffprobe on a sample; and both ratios. Then the polls of storage_status through the duration
// memo: the first, with an empty memo, against one where a fragment was added to the newest
// segment since the last, and their ratio.
//
// Usage: storage_measure_bench [work directory] [file count]   (defaults: $TMPDIR, 1000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include "bench/sparse_segments.hpp"
#include "common/unique_fd.hpp"
#include "storage/duration_memo.hpp"
#include "storage/mp4_file_input.hpp"
#include "storage/recordings.hpp"

namespace {

using namespace xelvo::bench;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kTimedRuns = 5;
constexpr int kFfprobeSample = 10;
constexpr int kGrowingPolls = 20;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// The floor: open, size, and one pread per top-level box header.
std::uint64_t bare_header_walk(const std::vector<fs::path>& files) {
  std::uint64_t boxes = 0;
  for (const fs::path& file : files) {
    xelvo::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    ::fstat(fd.get(), &status);
    const auto length = static_cast<std::uint64_t>(status.st_size);
    std::uint64_t offset = 0;
    unsigned char head[16];
    while (offset + 8 <= length) {
      if (::pread(fd.get(), head, 16, static_cast<off_t>(offset)) < 8) break;
      std::uint64_t size = be32(head);
      if (size == 1) size = (std::uint64_t{be32(head + 8)} << 32) | be32(head + 12);
      if (size < 8) break;
      offset += size;
      ++boxes;
    }
  }
  return boxes;
}

template <class F>
double best_of(int runs, F body) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto start = Clock::now();
    body();
    best = std::min(best, seconds_since(start));
  }
  return best;
}

// The segments were just written; a memo trusts no file changed within the timestamp
// granularity, so the polls start once they are older, as a week of recordings would be.
void memo_polls(const fs::path& directory, const fs::path& growing, const Template& t) {
  std::this_thread::sleep_for(xelvo::kTimestampGranularity + std::chrono::milliseconds(200));
  xelvo::DurationMemo memo;
  auto start = Clock::now();
  auto first = xelvo::measure_recordings(directory, memo);
  const double cold = seconds_since(start);
  if (!first) {
    std::fprintf(stderr, "%s\n", first.error().c_str());
    std::exit(1);
  }
  std::vector<double> polls;
  const std::uint64_t read_before = memo.files_read();
  for (int i = 0; i < kGrowingPolls; ++i) {
    append_fragment(growing, t);
    start = Clock::now();
    auto poll = xelvo::measure_recordings(directory, memo);
    polls.push_back(seconds_since(start));
    if (!poll) {
      std::fprintf(stderr, "%s\n", poll.error().c_str());
      std::exit(1);
    }
  }
  std::sort(polls.begin(), polls.end());
  const double median = polls[polls.size() / 2];
  std::printf("storage poll through the memo, first (empty memo): %.3f s; read %llu files\n", cold,
              static_cast<unsigned long long>(read_before));
  std::printf(
      "storage poll with one segment growing, median of %d: %.3f ms (best %.3f ms); %.1f files "
      "read per poll\n",
      kGrowingPolls, median * 1e3, polls.front() * 1e3,
      static_cast<double>(memo.files_read() - read_before) / kGrowingPolls);
  std::printf("ratio first/growing: %.0f (median), %.0f (best)\n", cold / median,
              cold / polls.front());
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "xelvo-storage-measure-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const fs::path directory = work / "out" / xelvo::kStreamPath;
  fs::create_directories(directory);

  const fs::path source = ten_minute_source(work);
  if (source.empty()) return 1;
  const Template segment = split_template(source);
  std::vector<fs::path> files;
  const auto writing = Clock::now();
  for (int i = 0; i < count; ++i) {
    char name[64];
    std::snprintf(name, sizeof name, "segment-%04d.mp4", i);
    files.push_back(directory / name);
    write_segment(files.back(), segment);
  }
  std::printf("%d segments of %zu fragments (%.1f s to write)\n", count, segment.fragments.size(),
              seconds_since(writing));

  auto warm = xelvo::measure_recordings(directory);
  if (!warm) {
    std::fprintf(stderr, "%s\n", warm.error().c_str());
    return 1;
  }
  const double measure = best_of(kTimedRuns, [&] { (void)xelvo::measure_recordings(directory); });

  std::uint64_t reads = 0;
  std::uint64_t bytes = 0;
  for (const fs::path& file : files) {
    xelvo::UniqueFd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    struct stat status {};
    ::fstat(fd.get(), &status);
    xelvo::Mp4FileInput input(fd.get());
    (void)xelvo::read_mp4_durations(input, static_cast<std::uint64_t>(status.st_size));
    reads += input.read_calls();
    bytes += input.bytes_read();
  }
  const double fragments =
      static_cast<double>(count) * static_cast<double>(segment.fragments.size());

  std::uint64_t boxes = 0;
  const double floor = best_of(kTimedRuns, [&] { boxes = bare_header_walk(files); });

  const int sample = std::min(count, kFfprobeSample);
  const auto probing = Clock::now();
  for (int i = 0; i < sample; ++i) {
    const std::string command = "ffprobe -v quiet -show_entries format=duration -of csv=p=0 '" +
                                files[static_cast<std::size_t>(i)].string() + "' >/dev/null";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "ffprobe failed\n");
  }
  const double ffprobe_per_file = seconds_since(probing) / sample;
  const double ours_per_file = measure / count;

  std::printf("measure_recordings, warm, best of %d: %.3f s for %d files (%.0f us per file)\n",
              kTimedRuns, measure, count, ours_per_file * 1e6);
  std::printf("  used %llu bytes, recorded %.1f s\n",
              static_cast<unsigned long long>(warm->used_bytes), warm->recorded_seconds);
  std::printf("  bytes read: %llu (%.0f per fragment); read calls: %llu (%.3f per fragment)\n",
              static_cast<unsigned long long>(bytes), static_cast<double>(bytes) / fragments,
              static_cast<unsigned long long>(reads), static_cast<double>(reads) / fragments);
  std::printf("bare pread header walk, best of %d: %.3f s (%llu boxes); ratio ours/floor %.2f\n",
              kTimedRuns, floor, static_cast<unsigned long long>(boxes), measure / floor);
  std::printf(
      "ffprobe on %d files: %.1f ms per file (%.1f s for all %d by extrapolation); "
      "ratio ffprobe/ours %.1f\n",
      sample, ffprobe_per_file * 1e3, ffprobe_per_file * count, count,
      ffprobe_per_file / ours_per_file);
  memo_polls(directory, files.back(), segment);
  // The ffmpeg source stays for the next run; the segments go.
  fs::remove_all(work / "out");
  return 0;
}
