// The retention worker behind a StorageManager handle: what it runs on, and the operations
// that start one and stop one through the storage manager slot.
#pragma once

#include <chrono>
#include <functional>

#include "core/stop_channel.hpp"
#include "core/storage_manager_handle.hpp"

namespace xelvo {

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

}  // namespace xelvo
