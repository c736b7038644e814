// The recordings view's listing (list_recordings) over many ten-minute segments, against the
// storage meter's poll (storage_status) of the same directory: the page calls both at the same
// pace, so the listing should cost no more than about one poll.
//
// The segments are sparse copies of a real ffmpeg fragmented MP4 (see sparse_segments.hpp),
// named as the media server names them, in sessions of an hour (six segments) with an hour
// between sessions.
//
// Prints, for each command: the first call (its duration memo empty) and the median and best
// of later calls (the memo filled, nothing changed), then the ratios listing/poll. With more
// than one round, each round starts from a new command table (empty memos) over the same
// segments, the poll and the listing back to back, and the last line gives the median of the
// rounds' warm ratios: on a busy machine one round alone can be off by a good deal.
//
// Usage: recordings_list_bench [work directory] [file count] [rounds]
//        (defaults: $TMPDIR, 1000, 1)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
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

constexpr int kWarmCalls = 31;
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
  std::vector<double> later;
  double median() const { return later[later.size() / 2]; }
  double best() const { return later.front(); }
};

double time_call(const xelvo::Dispatcher& dispatcher, QuietApp& app, const char* command,
                 const xelvo::Json& args) {
  const auto start = Clock::now();
  auto result = dispatcher.dispatch_value(command, args, app, app.process_state());
  const double took = seconds_since(start);
  if (!result) {
    std::fprintf(stderr, "%s: %s\n", command, result.error().c_str());
    std::exit(1);
  }
  return took;
}

// The later calls alternate, so that a change in the machine's load falls on both alike.
std::pair<Figures, Figures> time_poll_and_listing(const xelvo::Dispatcher& dispatcher,
                                                  QuietApp& app, const xelvo::Json& args) {
  Figures poll;
  Figures list;
  poll.first = time_call(dispatcher, app, "storage_status", args);
  list.first = time_call(dispatcher, app, "list_recordings", args);
  for (int i = 0; i < kWarmCalls; ++i) {
    poll.later.push_back(time_call(dispatcher, app, "storage_status", args));
    list.later.push_back(time_call(dispatcher, app, "list_recordings", args));
  }
  std::sort(poll.later.begin(), poll.later.end());
  std::sort(list.later.begin(), list.later.end());
  return {poll, list};
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work =
      argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / "xelvo-recordings-list-bench";
  const int count = argc > 2 ? std::atoi(argv[2]) : 1000;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 1;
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

  std::printf("%d segments of %zu fragments, %d sessions\n", count, segment.fragments.size(),
              (count + kSegmentsPerSession - 1) / kSegmentsPerSession);
  const xelvo::Json args = {
      {"settings", {{"outputDirectory", output.string()}, {"retentionGigabytes", "1000"}}}};
  const auto print = [](const char* name, const Figures& figures) {
    std::printf("%-16s first (empty memo) %8.3f ms; later, median of %d %8.3f ms (best %.3f ms)\n",
                name, figures.first * 1e3, kWarmCalls, figures.median() * 1e3,
                figures.best() * 1e3);
  };
  std::vector<double> warm_ratios;
  for (int round = 0; round < rounds; ++round) {
    const xelvo::Dispatcher dispatcher = xelvo::make_command_table();
    QuietApp app;
    const auto [poll, list] = time_poll_and_listing(dispatcher, app, args);
    if (rounds > 1) std::printf("round %d\n", round + 1);
    print("storage_status", poll);
    print("list_recordings", list);
    std::printf("ratio list_recordings/storage_status: first %.2f, later %.2f (median)\n",
                list.first / poll.first, list.median() / poll.median());
    warm_ratios.push_back(list.median() / poll.median());
  }
  if (rounds > 1) {
    std::sort(warm_ratios.begin(), warm_ratios.end());
    std::printf("median of %d rounds' later ratios: %.2f (from %.2f to %.2f)\n", rounds,
                warm_ratios[warm_ratios.size() / 2], warm_ratios.front(), warm_ratios.back());
  }
  // The ffmpeg source stays for the next run; the segments go.
  fs::remove_all(output);
  return 0;
}
