// enforce_storage_limit and refresh_storage_label over a tree of many recordings, against
// `find <dir> -type f -printf '%s\n'` over the same tree.
//
// Usage: storage_retention_bench [work directory] [file count]   (defaults: $TMPDIR, 10000)
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/quiet_app_handle.hpp"
#include "common/unique_fd.hpp"
#include "core/app_handle.hpp"
#include "core/process_state.hpp"
#include "storage/retention.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr std::uint64_t kSegmentBytes = 100'000'000;  // sparse: no disk blocks
constexpr int kFilesPerDirectory = 100;
constexpr int kTimedRuns = 5;
// The removal runs lower the limit by this many whole segments, so the tree must hold at least
// this many files.
constexpr int kRemovedPerRun = 10;

using xelvo::bench::QuietApp;

// Keeps only the latest text it was given, which main prints beside the label timing to show what
// the refresh produced.
class CountingTray : public xelvo::TrayItem {
 public:
  void set_text(const std::string& text) override { last = text; }
  std::string last;
};

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Truncating to the full length gives the file its size without writing any data. An existing file
// is emptied first, so the same call also restores a recording.
void make_recording(const fs::path& path, std::int64_t mtime) {
  xelvo::UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd || ::ftruncate(fd.get(), static_cast<off_t>(kSegmentBytes)) != 0) {
    std::perror(path.c_str());
    std::exit(1);
  }
  // Set last, because ftruncate itself updates the modification time and would undo it.
  const timespec times[2] = {{mtime, 0}, {mtime, 0}};
  ::futimens(fd.get(), times);
}

// Returns the shortest run in seconds, so a run slowed by other load on the machine drops out. The
// start value only has to exceed any real run.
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

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "xelvo-storage-retention-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
  const fs::path directory = work / "dozuzuz";
  // Leftovers of an interrupted run would make the tree larger than the total computed below.
  fs::remove_all(directory);

  // Segments in per-day directories, as a recorder lays them out; mtimes increase.
  std::vector<fs::path> files;
  for (int i = 0; i < count; ++i) {
    // Integer division groups the files: 0 to 99 go into day-0, 100 to 199 into day-1. The first
    // file of each group creates the directory.
    const fs::path day = directory / ("day-" + std::to_string(i / kFilesPerDirectory));
    if (i % kFilesPerDirectory == 0) fs::create_directories(day);
    files.push_back(day / ("segment-" + std::to_string(i) + ".mp4"));
    // One second apart, so no two files tie for oldest and files[0] to files[9] are the ten
    // oldest.
    make_recording(files.back(), 1'700'000'000 + i);
  }
  const std::uint64_t total = kSegmentBytes * static_cast<std::uint64_t>(count);
  std::printf("%d recordings of %llu bytes in %d directories\n", count,
              static_cast<unsigned long long>(kSegmentBytes),
              (count + kFilesPerDirectory - 1) / kFilesPerDirectory);

  auto app = std::make_shared<QuietApp>();
  auto tray = std::make_shared<CountingTray>();
  {
    // The block ends the slot's lifetime before the timed calls begin.
    auto slot = app->process_state().tray_item->lock();
    slot->value() = tray;
  }

  (void)xelvo::enforce_storage_limit(directory, total);  // warm the directory cache
  const double scan_only =
      best_of(kTimedRuns, [&] { (void)xelvo::enforce_storage_limit(directory, total); });

  // Each run removes the ten oldest; they are made again outside the timed part.
  double removing = 1e9;
  // Not best_of, because the files must be put back between runs with the clock stopped. With
  // 10000 files the limit is 1,000,000,000,000 - 1,000,000,000 bytes, which exactly ten deletions
  // of 100,000,000 bytes reach.
  for (int run = 0; run < kTimedRuns; ++run) {
    const auto start = Clock::now();
    auto removed = xelvo::enforce_storage_limit(directory, total - kRemovedPerRun * kSegmentBytes);
    removing = std::min(removing, seconds_since(start));
    // A run that removed any other number did different work, so its time would not be comparable.
    if (!removed || removed->to_fit_limit.count != kRemovedPerRun) {
      std::fprintf(stderr, "unexpected result of enforce_storage_limit\n");
      return 1;
    }
    // Same names, sizes and times as before, so that each run starts from the same tree.
    for (int i = 0; i < kRemovedPerRun; ++i)
      make_recording(files[static_cast<std::size_t>(i)], 1'700'000'000 + i);
  }

  const double label =
      best_of(kTimedRuns, [&] { xelvo::refresh_storage_label(*app, directory, total); });

  // The doubled backslash leaves \n for find itself to interpret. The time includes the shell that
  // std::system starts.
  const std::string find = "find '" + directory.string() + "' -type f -printf '%s\\n' >/dev/null";
  const double find_time = best_of(kTimedRuns, [&] {
    if (std::system(find.c_str()) != 0) std::fprintf(stderr, "find failed\n");
  });

  std::printf("enforce_storage_limit, nothing to remove, best of %d: %.1f ms\n", kTimedRuns,
              scan_only * 1e3);
  std::printf("enforce_storage_limit, removing the %d oldest, best of %d: %.1f ms\n",
              kRemovedPerRun, kTimedRuns, removing * 1e3);
  std::printf("refresh_storage_label, best of %d: %.1f ms (\"%s\")\n", kTimedRuns, label * 1e3,
              tray->last.c_str());
  std::printf("find -type f -printf '%%s\\n', best of %d: %.1f ms (includes starting find)\n",
              kTimedRuns, find_time * 1e3);
  // Below 1 means faster than find.
  std::printf("ratios to find: enforce %.2f, refresh %.2f\n", scan_only / find_time,
              label / find_time);
  fs::remove_all(directory);
  return 0;
}
