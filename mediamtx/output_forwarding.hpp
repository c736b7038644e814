// Turning MediaMTX's output into `mediamtx-log` events.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string_view>

#include "common/unique_fd.hpp"

namespace xelvo {

class AppHandle;

// Reads `pipe` to its end and sends every non-empty line as a log event of `kind`
// (a line ends at a line feed, one carriage return before it is dropped, and a last line
// without one still counts). A line that is not UTF-8 becomes the error line
// "Could not read MediaMTX output: stream did not contain valid UTF-8". A line longer
// than 64 KiB goes out as several entries, cut on character boundaries.
// Counts the readers still running, so that the watcher reports an exit after the
// child's own last lines.
class OutputDrain {
 public:
  explicit OutputDrain(int readers) : running_(readers) {}
  void reader_done() {
    {
      std::lock_guard lock(mutex_);
      --running_;
    }
    changed_.notify_all();
  }
  // Waits until every reader has reached the end of its stream, at most `timeout`: a
  // descendant of MediaMTX may hold the pipes open after MediaMTX itself has gone.
  void wait_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [this] { return running_ <= 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  int running_;
};

void forward_output(const std::shared_ptr<AppHandle>& app, UniqueFd pipe, std::string_view kind);

}  // namespace xelvo
