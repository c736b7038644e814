// The events waiting for a busy page: all of them go out in order, except that beyond the
// page's view limit the oldest log lines are dropped and counted, and no other event is.
#include "app/shell/pending_events.hpp"

#include <gtest/gtest.h>

#include <string>

namespace xelvo::shell {
namespace {

std::string line(std::size_t number) {
  return "[\"mediamtx-log\",{\"message\":\"" + std::to_string(number) + "\"}]";
}

const std::string kStarted = "[\"mediamtx-state\",true]";

// Lines first to last, as the batch text the page receives.
std::string lines(std::size_t first, std::size_t last) {
  std::string text;
  for (std::size_t n = first; n <= last; ++n) text += (text.empty() ? "" : ",") + line(n);
  return text;
}

TEST(PendingEventsTest, HandsOverEverythingInOrderOnceUpToTheCap) {
  PendingEvents pending;
  EXPECT_TRUE(pending.empty());
  pending.add(line(1), true);
  pending.add(kStarted, false);
  for (std::size_t n = 2; n <= kMaxPendingLogLines; ++n) pending.add(line(n), true);
  EXPECT_FALSE(pending.empty());

  const EventBatch batch = pending.take();
  EXPECT_EQ(batch.items, line(1) + "," + kStarted + "," + lines(2, kMaxPendingLogLines));
  EXPECT_EQ(batch.dropped_log_lines, 0u);
  EXPECT_TRUE(pending.empty());
  EXPECT_EQ(pending.take().items, "");
}

TEST(PendingEventsTest, DropsTheOldestLogLinesBeyondTheCapButNoOtherEvent) {
  const std::size_t extra = 25;
  PendingEvents pending;
  pending.add(kStarted, false);
  for (std::size_t n = 1; n <= kMaxPendingLogLines + extra; ++n) {
    pending.add(line(n), true);
    if (n == 10) pending.add("[\"mediamtx-state\",false]", false);
  }

  EventBatch batch = pending.take();
  EXPECT_EQ(batch.items, kStarted + ",[\"mediamtx-state\",false]," +
                             lines(extra + 1, kMaxPendingLogLines + extra));
  EXPECT_EQ(batch.dropped_log_lines, extra);

  // The count belongs to one batch; the next starts afresh.
  pending.add(line(1), true);
  batch = pending.take();
  EXPECT_EQ(batch.items, line(1));
  EXPECT_EQ(batch.dropped_log_lines, 0u);
}

}  // namespace
}  // namespace xelvo::shell
