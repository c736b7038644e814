// One background thread that runs posted tasks one after the other, in posting order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace xelvo::shell {

class SerialWorker {
 public:
  // The thread is started on the first post and is detached; it keeps the queue alive on its
  // own and waits for work for the rest of the process.
  void post(std::function<void()> task);

 private:
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<std::function<void()>> tasks;
  };
  std::shared_ptr<Queue> queue_;
};

}  // namespace xelvo::shell
