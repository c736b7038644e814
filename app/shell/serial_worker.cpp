/*
 * The first post starts one detached thread, which runs tasks one at a time in queue order; later
 * posts only add to the queue and wake it.
 */
#include "app/shell/serial_worker.hpp"

#include <thread>
#include <utility>

namespace xelvo::shell {

void SerialWorker::post(std::function<void()> task) {
  if (!queue_) {
    queue_ = std::make_shared<Queue>();
    std::thread([queue = queue_] {
      for (;;) {
        std::function<void()> next;
        {
          std::unique_lock lock(queue->mutex);
          queue->ready.wait(lock, [&] { return !queue->tasks.empty(); });
          next = std::move(queue->tasks.front());
          queue->tasks.pop_front();
        }
        // Runs with the mutex released, so a post need not wait for a running task.
        next();
      }
    }).detach();
  }
  {
    std::lock_guard lock(queue_->mutex);
    queue_->tasks.push_back(std::move(task));
  }
  queue_->ready.notify_one();
}

}  // namespace xelvo::shell
