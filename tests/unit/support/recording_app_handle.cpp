/*
 * Keeps in memory what the code under test tells its application handle, so that a test can read
 * it back or block until it arrives. Logs, state changes and clip export progress share one list
 * in arrival order, while notifications, opened directories and quit requests are kept apart.
 * Events and notifications are stored under the handle's mutex and then announced on one condition
 * variable, on which the waits check their condition again. Readers return copies, so a test can
 * go through a result while workers go on recording.
 */
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo::testing {

void RecordingTrayItem::set_text(const std::string& text) {
  std::lock_guard lock(mutex_);
  texts_.push_back(text);
}

std::vector<std::string> RecordingTrayItem::texts() {
  std::lock_guard lock(mutex_);
  return texts_;
}

std::optional<std::string> RecordingTrayItem::last_text() {
  std::lock_guard lock(mutex_);
  if (texts_.empty()) return std::nullopt;
  return texts_.back();
}

std::shared_ptr<RecordingAppHandle> RecordingAppHandle::create(
    std::optional<std::filesystem::path> resource_directory) {
  auto handle = std::make_shared<RecordingAppHandle>();
  handle->resources = std::move(resource_directory);
  return handle;
}

void RecordingAppHandle::emit_log(std::string_view message, std::string_view kind) {
  {
    // The inner scope frees the mutex before the notify, so a woken waiter does not run straight
    // into a lock still held here.
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::in_place_type<LogEvent>,
                         LogEvent{std::string(message), std::string(kind)});
  }
  changed_.notify_all();
}

void RecordingAppHandle::emit_state(bool running) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::in_place_type<StateEvent>, StateEvent{running});
  }
  changed_.notify_all();
}

void RecordingAppHandle::emit_clip_export(const Json& progress) {
  {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::in_place_type<ClipExportEvent>, ClipExportEvent{progress});
  }
  changed_.notify_all();
}

std::vector<Json> RecordingAppHandle::clip_exports() {
  std::lock_guard lock(mutex_);
  std::vector<Json> found;
  for (const Event& event : events_) {
    if (const auto* clip = std::get_if<ClipExportEvent>(&event)) found.push_back(clip->progress);
  }
  return found;
}

std::expected<std::filesystem::path, std::string> RecordingAppHandle::resource_directory() {
  if (resources) return *resources;
  return std::unexpected(resource_error);
}

std::expected<void, std::string> RecordingAppHandle::open_directory(
    const std::filesystem::path& directory) {
  std::lock_guard lock(mutex_);
  // Checked before recording, so a refused directory never shows up in opened_directories().
  if (open_directory_error) return std::unexpected(*open_directory_error);
  opened_directories_.push_back(directory);
  return {};
}

void RecordingAppHandle::quit() {
  std::lock_guard lock(mutex_);
  // Wakes no waiter, unlike the emit calls.
  ++quit_requests_;
}

int RecordingAppHandle::quit_requests() {
  std::lock_guard lock(mutex_);
  return quit_requests_;
}

void RecordingAppHandle::show_notification(const Notification& notification) {
  {
    std::lock_guard lock(mutex_);
    notifications_.push_back(notification);
  }
  changed_.notify_all();
}

std::vector<Notification> RecordingAppHandle::notifications() {
  std::lock_guard lock(mutex_);
  return notifications_;
}

bool RecordingAppHandle::wait_for_notifications(std::size_t count,
                                                std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // New events wake this wait too; the count decides, and enough earlier notifications end it at
  // once.
  return changed_.wait_for(lock, timeout, [&] { return notifications_.size() >= count; });
}

std::vector<std::filesystem::path> RecordingAppHandle::opened_directories() {
  std::lock_guard lock(mutex_);
  return opened_directories_;
}

std::vector<Event> RecordingAppHandle::events() {
  std::lock_guard lock(mutex_);
  return events_;
}

std::vector<LogEvent> RecordingAppHandle::logs() {
  std::vector<LogEvent> result;
  // events() takes the mutex itself, so locking it here as well would deadlock.
  for (const Event& event : events()) {
    if (const auto* log = std::get_if<LogEvent>(&event)) result.push_back(*log);
  }
  return result;
}

bool RecordingAppHandle::wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                                    std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  // `done` runs with the mutex held: it must judge by the list it is given and not call events()
  // or logs().
  return changed_.wait_for(lock, timeout, [&] { return done(events_); });
}

bool RecordingAppHandle::wait_for_events(std::size_t count, std::chrono::milliseconds timeout) {
  // Counts from the handle's creation: with 2 events recorded, waiting for 3 needs one more.
  return wait_until([count](const std::vector<Event>& events) { return events.size() >= count; },
                    timeout);
}

std::shared_ptr<RecordingTrayItem> RecordingAppHandle::install_tray_item() {
  auto item = std::make_shared<RecordingTrayItem>();
  auto slot = state_.tray_item->lock();
  // Without a lock on the slot the item is still returned, but not installed.
  if (slot) slot->value() = item;
  return item;
}

}  // namespace xelvo::testing
