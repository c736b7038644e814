// A channel that carries only stop signals. The sending side is the StorageManager handle;
// the worker receives. Dropping the sender closes the channel, which the receiver sees
// like a stop signal.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace xelvo {

class StopChannel {
 public:
  enum class Wake { kStopSignal, kSenderGone, kTimeout };

  void send() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    changed_.notify_all();
  }
  void close_sender() {
    {
      std::lock_guard lock(mutex_);
      sender_gone_ = true;
    }
    changed_.notify_all();
  }
  // Waits for a stop signal or the sender's end, at most `timeout`.
  Wake receive_for(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, timeout, [&] { return pending_ > 0 || sender_gone_; });
    if (pending_ > 0) {
      --pending_;
      return Wake::kStopSignal;
    }
    return sender_gone_ ? Wake::kSenderGone : Wake::kTimeout;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::size_t pending_ = 0;
  bool sender_gone_ = false;
};

}  // namespace xelvo
