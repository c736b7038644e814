// The seam between the core and the desktop shell. The shell implements it with GTK and
// WebKit; unit tests implement it with a recorder. Every call is safe from any thread: the
// shell marshals to the GUI thread before it touches GTK or WebKit.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

#include "common/json.hpp"
#include "core/notification.hpp"

namespace xelvo {

struct ProcessState;

// The tray menu's storage line. set_text may be called from any thread.
class TrayItem {
 public:
  virtual ~TrayItem() = default;
  virtual void set_text(const std::string& text) = 0;
};

// Owned by a shared_ptr, so a worker thread can keep the handle alive on its own.
class AppHandle : public std::enable_shared_from_this<AppHandle> {
 public:
  virtual ~AppHandle() = default;

  // The `mediamtx-log` event: {"message": ..., "kind": "notice" | "error"}. Failures to
  // deliver are ignored.
  virtual void emit_log(std::string_view message, std::string_view kind) = 0;
  // The `mediamtx-state` event: true once MediaMTX runs, false once it stopped or exited.
  virtual void emit_state(bool running) = 0;
  // The `clip-export` event: how far a clip export is, and how it ended. Failures to deliver
  // are ignored.
  virtual void emit_clip_export(const Json& progress) = 0;
  // The application's resource directory, or the reason it cannot be named.
  virtual std::expected<std::filesystem::path, std::string> resource_directory() = 0;
  // Shows `directory` in the desktop's file manager, or says why it could not.
  virtual std::expected<void, std::string> open_directory(
      const std::filesystem::path& directory) = 0;
  // Ends the application as the tray's Quit does (the server stopped, its configuration file
  // deleted), once the command that asked has answered.
  virtual void quit() = 0;
  // Shows a desktop notification with the program's icon and name; clicking it presents the
  // window. Failures to show it are ignored. Callers go through notify(), which applies the
  // switch and the flood rules.
  virtual void show_notification(const Notification& notification) = 0;
  // The one shared backend state of the process.
  virtual ProcessState& process_state() = 0;
};

}  // namespace xelvo
