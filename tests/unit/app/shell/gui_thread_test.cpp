// Work handed to the GUI thread: it runs there, in posting order, never on the worker that
// posted it, and not at all once the loop has ended.
#include "app/shell/gui_thread.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace xelvo::shell {
namespace {

// The test's main thread plays the GUI thread: it owns the default main context by
// iterating it.
void run_pending_tasks() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

struct Trace {
  std::mutex mutex;
  std::vector<std::pair<int, std::thread::id>> runs;

  std::function<void()> task(int number) {
    return [this, number] {
      std::lock_guard lock(mutex);
      runs.emplace_back(number, std::this_thread::get_id());
    };
  }
};

TEST(RunOnGuiThread, QueuesInPostingOrderAndNeverRunsOnTheWorker) {
  Trace trace;
  // Nobody iterates the main context while the worker posts, as after the loop has ended.
  std::thread worker([&] {
    run_on_gui_thread(trace.task(1));
    run_on_gui_thread(trace.task(2));
  });
  worker.join();
  EXPECT_TRUE(trace.runs.empty()) << "a task ran on the worker that posted it";

  run_on_gui_thread(trace.task(3));  // on the GUI thread itself: queued behind the others
  EXPECT_EQ(trace.runs.size(), 0u);
  run_pending_tasks();

  ASSERT_EQ(trace.runs.size(), 3u);
  for (int index = 0; index < 3; ++index) {
    EXPECT_EQ(trace.runs[index].first, index + 1);
    EXPECT_EQ(trace.runs[index].second, std::this_thread::get_id());
  }
}

TEST(RunOnGuiThread, DropsEveryTaskOnceTheLoopHasEnded) {
  Trace trace;
  auto queued_capture = std::make_shared<int>(0);
  auto late_capture = std::make_shared<int>(0);
  std::weak_ptr<int> queued_alive = queued_capture;
  std::weak_ptr<int> late_alive = late_capture;

  run_on_gui_thread([&trace, capture = std::move(queued_capture)] { trace.task(1)(); });
  end_gui_thread_tasks();
  std::thread worker(
      [&] { run_on_gui_thread([&trace, capture = std::move(late_capture)] { trace.task(2)(); }); });
  worker.join();
  run_pending_tasks();

  EXPECT_TRUE(trace.runs.empty());
  // Dropped, not leaked.
  EXPECT_TRUE(queued_alive.expired());
  EXPECT_TRUE(late_alive.expired());
}

}  // namespace
}  // namespace xelvo::shell
