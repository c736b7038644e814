// Work handed to the main context from GStreamer's threads runs on the main context's thread.
#include "standin/main_context.hpp"

#include <glib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace standin {
namespace {

// Dispatches the default context until `done` holds or about ten seconds pass.
template <typename Done>
bool iterate_until(Done done) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done() && std::chrono::steady_clock::now() < deadline) {
    g_main_context_iteration(nullptr, FALSE);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return done();
}

TEST(MainContextTest, WorkFromAnotherThreadRunsOnTheMainThreadEvenWhileNoThreadOwnsTheContext) {
  // Nothing owns the default context here, as between the main loop's end and the last
  // waits at shutdown: the work must still wait for this thread instead of running inline.
  ASSERT_FALSE(g_main_context_is_owner(g_main_context_default()));
  std::optional<std::thread::id> ran_on;
  std::thread other([&] { run_on_main([&] { ran_on = std::this_thread::get_id(); }); });
  other.join();
  EXPECT_FALSE(ran_on.has_value()) << "ran on the calling thread";
  ASSERT_TRUE(iterate_until([&] { return ran_on.has_value(); }));
  EXPECT_EQ(*ran_on, std::this_thread::get_id());
}

TEST(MainContextTest, WorkFromTheOwningThreadRunsAtOnce) {
  ASSERT_TRUE(g_main_context_acquire(nullptr));
  bool ran = false;
  run_on_main([&] { ran = true; });
  EXPECT_TRUE(ran);
  g_main_context_release(nullptr);
}

}  // namespace
}  // namespace standin
