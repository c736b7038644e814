// Figures for the MediaMTX lifecycle, printed, never asserted:
//   - open descriptors, threads and child processes after 500 start/stop cycles of a test
//     child, as deltas from the starting counts;
//   - delay from a child's death to the watcher's exit report (median, max);
//   - media_status round trip against the test child's recorded answer (median), the check
//     that the child holds the port included.
// Usage: mediamtx_lifecycle_bench [test child] [configuration template]
// The defaults are the build tree's tests/children/mediamtx_test_child and
// app/shell/resources/mediamtx.yml beside this program's bench/ folder.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/command_table.hpp"
#include "common/unique_fd.hpp"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

class BenchApp : public xelvo::AppHandle {
 public:
  explicit BenchApp(fs::path resources) : resources_(std::move(resources)) {}
  void emit_log(std::string_view, std::string_view) override {}
  void emit_clip_export(const xelvo::Json&) override {}
  void emit_state(bool running) override {
    {
      std::lock_guard lock(mutex_);
      if (!running) {
        ++stopped_;
        stopped_at_ = Clock::now();
      }
    }
    changed_.notify_all();
  }
  std::expected<fs::path, std::string> resource_directory() override { return resources_; }
  std::expected<void, std::string> open_directory(const fs::path&) override {
    return std::unexpected("no file manager in a benchmark");
  }
  void quit() override {}
  void show_notification(const xelvo::Notification&) override {}
  xelvo::ProcessState& process_state() override { return state_; }

  int stopped_count() {
    std::lock_guard lock(mutex_);
    return stopped_;
  }
  // Waits for the state-false event number `count`; returns when it was sent.
  Clock::time_point wait_stopped(int count) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, std::chrono::seconds(10), [&] { return stopped_ >= count; });
    return stopped_at_;
  }

 private:
  fs::path resources_;
  xelvo::ProcessState state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  int stopped_ = 0;
  Clock::time_point stopped_at_;
};

std::size_t count_entries(const fs::path& directory) {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry : fs::directory_iterator(directory)) ++count;
  return count;
}

std::size_t open_descriptors() {
  return count_entries("/proc/self/fd") - 1;
}
std::size_t threads() {
  return count_entries("/proc/self/task");
}
std::size_t child_processes() {
  std::size_t count = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream children(task.path() / "children");
    for (pid_t pid; children >> pid;) ++count;
  }
  return count;
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values[values.size() / 2];
}

double milliseconds(Clock::duration duration) {
  return std::chrono::duration<double, std::milli>(duration).count();
}

// A port nobody listens on now, for the test child's control API: the backend asks only a
// port its own child holds, so the child answers there itself.
std::uint16_t free_port() {
  xelvo::UniqueFd probe(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ::bind(probe.get(), reinterpret_cast<sockaddr*>(&address), sizeof address);
  ::getsockname(probe.get(), reinterpret_cast<sockaddr*>(&address), &length);
  return ntohs(address.sin_port);
}

pid_t held_child(xelvo::ProcessState& state) {
  auto process = state.process->lock();
  return process && process->value() ? process->value()->pid : -1;
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path build = fs::canonical("/proc/self/exe").parent_path().parent_path();
  const fs::path child =
      argc > 1 ? fs::path(argv[1]) : build / "tests/children/mediamtx_test_child";
  const fs::path template_path =
      argc > 2 ? fs::path(argv[2]) : build / "app/shell/resources/mediamtx.yml";

  std::string pattern = (fs::temp_directory_path() / "xelvo-mtx-bench-XXXXXX").string();
  const fs::path work = ::mkdtemp(pattern.data());
  const fs::path resources = work / "resources";
  fs::create_directories(resources);
  fs::copy_file(template_path, resources / "mediamtx.yml");
  fs::create_symlink(fs::absolute(child), resources / "mediamtx");
  std::ofstream(resources / "child-script") << "api\n";

  auto app = std::make_shared<BenchApp>(resources);
  const xelvo::Dispatcher commands = xelvo::make_command_table();
  const std::uint16_t api_port = free_port();
  const xelvo::Json settings = {{"webrtcPort", "18889"},
                                {"playbackPort", "18896"},
                                {"controlApiPort", std::to_string(api_port)},
                                {"outputDirectory", (work / "recordings").string()},
                                {"retentionGigabytes", "10"},
                                {"recordSegmentDuration", "10m"},
                                {"webAuth", "Basic d2ViOnJlYWQtc2VjcmV0"},
                                {"extensionAuth", "Basic ZXh0OnB1Ymxpc2gtc2VjcmV0"}};
  const xelvo::Json start_args = {{"settings", settings}};
  const auto run = [&](std::string_view name, const xelvo::Json& args) {
    auto result = commands.dispatch_value(name, args, *app, app->process_state());
    if (!result) {
      std::fprintf(stderr, "%.*s failed: %s\n", static_cast<int>(name.size()), name.data(),
                   result.error().c_str());
      std::exit(1);
    }
    return *result;
  };

  // Warm-up, so that lazily created library state is in the starting counts.
  run("start_server", start_args);
  run("stop_server", xelvo::Json::object());
  std::this_thread::sleep_for(std::chrono::seconds(1));

  const std::size_t fds_before = open_descriptors();
  const std::size_t threads_before = threads();
  const std::size_t children_before = child_processes();
  constexpr int kCycles = 500;
  const auto cycles_started = Clock::now();
  for (int i = 0; i < kCycles; ++i) {
    run("start_server", start_args);
    run("stop_server", xelvo::Json::object());
  }
  const double cycle_ms = milliseconds(Clock::now() - cycles_started) / kCycles;
  // Watchers end at their next wake-up, readers once the pipes close.
  const auto settle = Clock::now() + std::chrono::seconds(5);
  while (threads() > threads_before && Clock::now() < settle) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  std::printf("start/stop cycles: %d (%.2f ms per cycle)\n", kCycles, cycle_ms);
  std::printf("open descriptors delta: %+ld\n",
              static_cast<long>(open_descriptors()) - static_cast<long>(fds_before));
  std::printf("threads delta: %+ld\n",
              static_cast<long>(threads()) - static_cast<long>(threads_before));
  std::printf("child processes delta: %+ld\n",
              static_cast<long>(child_processes()) - static_cast<long>(children_before));

  constexpr int kDeaths = 40;
  std::vector<double> delays;
  for (int i = 0; i < kDeaths; ++i) {
    run("start_server", start_args);
    // Spread the deaths over the watcher's 500 ms polling period.
    std::this_thread::sleep_for(std::chrono::milliseconds(37 * (i % 14)));
    const int stopped = app->stopped_count();
    const pid_t pid = held_child(app->process_state());
    const auto died = Clock::now();
    ::kill(pid, SIGKILL);
    const auto reported = app->wait_stopped(stopped + 1);
    delays.push_back(milliseconds(reported - died));
  }
  std::printf("exit detection delay over %d deaths: median %.1f ms, max %.1f ms\n", kDeaths,
              median(delays), *std::max_element(delays.begin(), delays.end()));

  run("start_server", start_args);
  constexpr int kQueries = 300;
  std::vector<double> round_trips;
  const xelvo::Json status_args = {{"authorization", "Basic d2ViOnJlYWQtc2VjcmV0"}};
  // The child opens its control API a moment after its start.
  for (int tries = 0; tries < 100 && !commands.dispatch_value("media_status", status_args, *app,
                                                              app->process_state());
       ++tries) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  for (int i = 0; i < kQueries; ++i) {
    const auto asked = Clock::now();
    const xelvo::Json status = run("media_status", status_args);
    round_trips.push_back(milliseconds(Clock::now() - asked));
    if (i == 0) std::printf("media_status answer: %s\n", status.dump().c_str());
  }
  std::printf("media_status round trip over %d queries: median %.3f ms\n", kQueries,
              median(round_trips));
  run("stop_server", xelvo::Json::object());

  std::error_code ignored;
  fs::remove_all(work, ignored);
  return 0;
}
