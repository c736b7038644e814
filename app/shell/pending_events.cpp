#include "app/shell/pending_events.hpp"

#include <algorithm>
#include <utility>

namespace xelvo::shell {

void PendingEvents::add(std::string item, bool is_log_line) {
  events_.push_back(Event{std::move(item), is_log_line});
  if (!is_log_line) return;
  ++log_lines_;
  if (log_lines_ > kMaxPendingLogLines) drop_oldest_log_line();
}

// Other events are rare (a state change per start or stop), so the oldest log line sits
// at or next to the front.
void PendingEvents::drop_oldest_log_line() {
  const auto oldest = std::find_if(events_.begin(), events_.end(),
                                   [](const Event& event) { return event.is_log_line; });
  events_.erase(oldest);
  --log_lines_;
  ++dropped_log_lines_;
}

EventBatch PendingEvents::take() {
  EventBatch batch;
  for (const Event& event : events_) {
    if (!batch.items.empty()) batch.items += ',';
    batch.items += event.item;
  }
  batch.dropped_log_lines = std::exchange(dropped_log_lines_, 0);
  events_.clear();
  log_lines_ = 0;
  return batch;
}

}  // namespace xelvo::shell
