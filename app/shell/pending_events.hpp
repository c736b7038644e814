// The events waiting for the page while an earlier delivery is still being evaluated, with
// a cap on the log lines among them so that a stalled page cannot grow the queue without
// bound.
#pragma once

#include <cstddef>
#include <deque>
#include <string>

namespace xelvo::shell {

// The page shows only this many of the most recent log entries; queued lines beyond it
// would be dropped there on arrival anyway, so the queue keeps no more of them.
inline constexpr std::size_t kMaxPendingLogLines = 10'000;

// What one delivery hands the page: the events' script items joined by commas, oldest
// first, and how many older log lines were dropped before them.
struct EventBatch {
  std::string items;
  std::size_t dropped_log_lines = 0;
};

class PendingEvents {
 public:
  // `item` is the event's "[name,payload]" script text. Beyond the cap the oldest log line
  // goes; other events are always kept.
  void add(std::string item, bool is_log_line);
  bool empty() const { return events_.empty(); }
  // Everything queued, leaving the queue empty.
  EventBatch take();

 private:
  void drop_oldest_log_line();

  struct Event {
    std::string item;
    bool is_log_line;
  };
  std::deque<Event> events_;
  std::size_t log_lines_ = 0;
  std::size_t dropped_log_lines_ = 0;
};

}  // namespace xelvo::shell
