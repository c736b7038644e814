// The recordings view's listing (list_recordings) over many ten-minute segments, against the
// storage meter's poll (storage_status) of the same directory: the page calls both at the same
// pace, so the listing should cost no more than about one poll.
//
// The segments are sparse copies of a real ffmpeg fragmented MP4 (see sparse_segments.hpp),
// named as the media server names them, in sessions of an hour (six segments) with an hour
// between sessions.
//
// Prints, for each command: the first call (its duration memo empty) and the median and best
// of later calls (the memo filled, nothing changed), then the ratios listing/poll.
//
// Usage: recordings_list_bench [work directory] [file count]   (defaults: $TMPDIR, 1000)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "bench/quiet_app_handle.hpp"
#include "bench/sparse_segments.hpp"
#include "core/app_handle.hpp"
#include "core/dispatcher.hpp"
#include "core/process_state.hpp"
#include "storage/duration_memo.hpp"
#include "storage/recordings.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kWarmCalls = 15;
constexpr int kSegmentsPerSession = 6;
constexpr std::time_t kSegmentSeconds = 600;

using xelvo::bench::QuietApp;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// 2024-01-15_08-00-00-000000.mp4 for a start in local time.
std::string segment_name(std::time_t start) {
  std::tm local{};
  ::localtime_r(&start, &local);
  char name[64];
  std::strftime(name, sizeof name, "%Y-%m-%d_%H-%M-%S-000000.mp4", &local);
  return name;
}

struct Figures {
  double first = 0;
  double median = 0;
  double best = 0;
};

Figures time_command(const xelvo::Dispatcher& dispatcher, QuietApp& app, const char* command,
                     const xelvo::Json& args) {
  const auto call = [&] {
    const auto start = Clock::now();
    auto result = dispatcher.dispatch_value(command, args, app, app.process_state());
    const double took = seconds_since(start);
    if (!result) {
      std::fprintf(stderr, "%s: %s\n", command, result.error().c_str());
      std::exit(1);
    }
    return took;
  };
  Figures figures;
  figures.first = call();
  std::vector<double> warm;
  for (int i = 0; i < kWarmCalls; ++i) warm.push_back(call());
  std::sort(warm.begin(), warm.end());
  figures.median = warm[warm.size() / 2];
  figures.best = warm.front();
  return figures;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "xelvo-recordings-list-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const fs::path source = xelvo::bench::ten_minute_source(work);
  if (source.empty()) return 1;
  const fs::path output = work / "out";
  const fs::path directory = output / xelvo::kStreamPath;
  fs::remove_all(output);
  fs::create_directories(directory);

  const xelvo::bench::Template segment = xelvo::bench::split_template(source);
  std::time_t start = 1'705'302'000;  // 2024-01-15 07:00 UTC
  for (int i = 0; i < count; ++i) {
    xelvo::bench::write_segment(directory / segment_name(start), segment);
    start += kSegmentSeconds;
    if ((i + 1) % kSegmentsPerSession == 0) start += 3600;
  }
  // A memo trusts no file changed within the timestamp granularity: the calls start once the
  // segments are older, as a week of recordings would be.
  std::this_thread::sleep_for(xelvo::kTimestampGranularity + std::chrono::milliseconds(200));

  const xelvo::Dispatcher dispatcher = xelvo::make_command_table();
  QuietApp app;
  const xelvo::Json args = {
      {"settings", {{"outputDirectory", output.string()}, {"retentionGigabytes", "1000"}}}};
  const Figures poll = time_command(dispatcher, app, "storage_status", args);
  const Figures list = time_command(dispatcher, app, "list_recordings", args);

  std::printf("%d segments of %zu fragments, %d sessions\n", count, segment.fragments.size(),
              (count + kSegmentsPerSession - 1) / kSegmentsPerSession);
  const auto print = [](const char* name, const Figures& figures) {
    std::printf("%-16s first (empty memo) %8.3f ms; later, median of %d %8.3f ms (best %.3f ms)\n",
                name, figures.first * 1e3, kWarmCalls, figures.median * 1e3, figures.best * 1e3);
  };
  print("storage_status", poll);
  print("list_recordings", list);
  std::printf("ratio list_recordings/storage_status: first %.2f, later %.2f (median)\n",
              list.first / poll.first, list.median / poll.median);
  // The ffmpeg source stays for the next run; the segments go.
  fs::remove_all(output);
  return 0;
}
