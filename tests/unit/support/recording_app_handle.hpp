// An AppHandle for unit tests: records every event and tray text, thread-safe, with waits
// that let a test block until a worker thread has said something.
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "core/app_handle.hpp"
#include "core/process_state.hpp"

namespace xelvo::testing {

struct LogEvent {
  std::string message;
  std::string kind;
  bool operator==(const LogEvent&) const = default;
};
struct StateEvent {
  bool running;
  bool operator==(const StateEvent&) const = default;
};
struct ClipExportEvent {
  Json progress;
  bool operator==(const ClipExportEvent&) const = default;
};
using Event = std::variant<LogEvent, StateEvent, ClipExportEvent>;

class RecordingTrayItem : public TrayItem {
 public:
  void set_text(const std::string& text) override;
  std::vector<std::string> texts();
  std::optional<std::string> last_text();

 private:
  std::mutex mutex_;
  std::vector<std::string> texts_;
};

class RecordingAppHandle : public AppHandle {
 public:
  static std::shared_ptr<RecordingAppHandle> create(
      std::optional<std::filesystem::path> resource_directory = std::nullopt);

  void emit_log(std::string_view message, std::string_view kind) override;
  void emit_state(bool running) override;
  void emit_clip_export(const Json& progress) override;
  std::expected<std::filesystem::path, std::string> resource_directory() override;
  // Records the directory; fails with open_directory_error when that is set.
  std::expected<void, std::string> open_directory(const std::filesystem::path& directory) override;
  // Counts the requests.
  void quit() override;
  void show_notification(const Notification& notification) override;
  ProcessState& process_state() override { return state_; }

  std::vector<Event> events();
  // Notifications shown, apart from the events: tests of the events' order need not know of
  // them.
  std::vector<Notification> notifications();
  bool wait_for_notifications(std::size_t count,
                              std::chrono::milliseconds timeout = std::chrono::seconds(10));
  std::vector<std::filesystem::path> opened_directories();
  std::vector<LogEvent> logs();
  int quit_requests();
  std::vector<Json> clip_exports();
  // Waits until `done(events)` holds or the timeout passes; returns whether it held.
  bool wait_until(const std::function<bool(const std::vector<Event>&)>& done,
                  std::chrono::milliseconds timeout = std::chrono::seconds(10));
  bool wait_for_events(std::size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // Installs a recording tray item in the tray item slot and returns it.
  std::shared_ptr<RecordingTrayItem> install_tray_item();

  std::optional<std::filesystem::path> resources;
  std::string resource_error = "no resource directory in this test";
  std::optional<std::string> open_directory_error;

 private:
  ProcessState state_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  std::vector<std::filesystem::path> opened_directories_;
  int quit_requests_ = 0;
  std::vector<Notification> notifications_;
};

}  // namespace xelvo::testing
