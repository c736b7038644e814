// The value of the storage manager slot: the handle of one running retention worker, which is
// the sending side of its stop channel. Starting a worker and stopping one through the slot
// are storage operations, declared here with the handle and built in storage/.
#pragma once

#include <expected>
#include <memory>
#include <string>

#include "core/stop_channel.hpp"
#include "settings/server_settings.hpp"

namespace xelvo {

class AppHandle;
struct ProcessState;
struct StorageWorkerRuntime;

class StorageManager {
 public:
  // Derives the limit, then the recordings directory; on success a detached worker is
  // already running its first pass. The worker keeps the application handle alive. A
  // thread that cannot be started is this function's failure, never an exception.
  static std::expected<StorageManager, std::string> start(AppHandle& app,
                                                          const StorageSettings& settings);
  // The same on a given runtime (tests step through the worker's waits with it).
  static std::expected<StorageManager, std::string> start(AppHandle& app,
                                                          const StorageSettings& settings,
                                                          const StorageWorkerRuntime& runtime);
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
