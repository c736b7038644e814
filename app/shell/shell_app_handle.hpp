// The GTK and WebKit side of the seam: events go to the page, tray text to the menu, each
// carried over to the GUI thread before anything of GTK or WebKit is touched. Events go out
// in batches: those sent while a delivery is queued or still being evaluated by the page
// follow together in one script call, in order, the log lines among them capped at what the
// page can show.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "app/shell/pending_events.hpp"
#include "common/json.hpp"
#include "core/app_handle.hpp"

namespace xelvo::shell {

class ShellAppHandle final : public AppHandle {
 public:
  explicit ShellAppHandle(ProcessState& state) : state_(state) {}
  ~ShellAppHandle() override;
  ShellAppHandle(const ShellAppHandle&) = delete;
  ShellAppHandle& operator=(const ShellAppHandle&) = delete;

  // The view that receives the events. GUI thread only.
  void attach_page(WebKitWebView* view);
  // The registered application that sends the notifications; without one (its registration
  // failed) they are skipped. GUI thread only.
  void attach_application(GApplication* application);

  void emit_log(std::string_view message, std::string_view kind) override;
  void emit_state(bool running) override;
  void emit_clip_export(const Json& progress) override;
  // The answer of a command that ran in the background, delivered to the page's bridge
  // among the events, in order. Any thread.
  void emit_answer(std::uint64_t id, const Json& answer);
  // resources/ beside the executable's real path.
  std::expected<std::filesystem::path, std::string> resource_directory() override;
  // The default handler of the directory's file: URI. GUI thread.
  std::expected<void, std::string> open_directory(const std::filesystem::path& directory) override;
  // What quit runs on the GUI thread: the exit that the tray's Quit asks for. GUI thread.
  void set_quit_action(std::function<void()> action) { quit_action_ = std::move(action); }
  void quit() override;
  // Carried over to the GUI thread and sent through the attached application. Any thread.
  void show_notification(const Notification& notification) override;
  ProcessState& process_state() override { return state_; }

 private:
  void emit(std::string_view event, const Json& payload, bool is_log_line);
  // GUI thread: hands the page everything pending in one evaluation, or ends the delivery.
  void deliver_pending();

  ProcessState& state_;
  std::function<void()> quit_action_;
  WebKitWebView* view_ = nullptr;        // a reference of ours; touched on the GUI thread only
  GApplication* application_ = nullptr;  // lives as long as the process; GUI thread only

  std::mutex pending_mutex_;
  PendingEvents pending_;
  // A delivery task is queued or an evaluation is running; the next events wait for it.
  bool delivering_ = false;
};

// The tray menu's storage line.
class ShellTrayItem final : public TrayItem {
 public:
  explicit ShellTrayItem(GtkMenuItem* item);
  ~ShellTrayItem() override;
  ShellTrayItem(const ShellTrayItem&) = delete;
  ShellTrayItem& operator=(const ShellTrayItem&) = delete;

  void set_text(const std::string& text) override;

 private:
  GtkMenuItem* item_;  // a reference of ours
};

}  // namespace xelvo::shell
