// The handle of one running retention worker: the sending side of its stop channel.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "settings/server_settings.hpp"
#include "storage/stop_channel.hpp"

namespace xelvo {

class AppHandle;
struct ProcessState;

// What a worker runs on: its thread and its wait between passes. Tests replace them to make
// the thread start fail or to step through the waits without a real clock.
struct StorageWorkerRuntime {
  // Runs `body` on a detached thread; throws std::system_error when none can be started.
  std::function<void(std::function<void()> body)> start_thread;
  // Waits at most `timeout` for a stop signal or the sender's end.
  using Wait = std::function<StopChannel::Wake(StopChannel&, std::chrono::milliseconds timeout)>;
  Wait wait;

  static StorageWorkerRuntime system();
};

class StorageManager {
 public:
  // Derives the limit, then the recordings directory; on success a detached worker is
  // already running its first pass. The worker keeps the application handle alive. A
  // thread that cannot be started is this function's failure, never an exception.
  static std::expected<StorageManager, std::string> start(
      AppHandle& app, const StorageSettings& settings,
      const StorageWorkerRuntime& runtime = StorageWorkerRuntime::system());
  // Takes the handle out of the storage manager slot and signals its worker; a broken
  // slot is skipped. The worker is not waited for.
  static void stop(ProcessState& state);

  explicit StorageManager(std::shared_ptr<StopChannel> channel) : channel_(std::move(channel)) {}
  StorageManager(StorageManager&&) noexcept = default;
  StorageManager& operator=(StorageManager&& other) noexcept {
    if (this != &other) {
      close();
      channel_ = std::move(other.channel_);
    }
    return *this;
  }
  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;
  // Dropping the handle ends the worker at its next wait, like a stop signal.
  ~StorageManager() { close(); }

  // Sends one stop signal; a worker that already ended ignores it.
  void signal_stop() {
    if (channel_) channel_->send();
  }

 private:
  void close() {
    if (channel_) channel_->close_sender();
    channel_.reset();
  }
  std::shared_ptr<StopChannel> channel_;
};

}  // namespace xelvo
