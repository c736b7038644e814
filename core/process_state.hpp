// The backend's one shared state object: its separately locked slots.
//
// Lock order: the process slot first; while it is held, at most one other slot at a time.
// Nothing takes the process slot while holding another slot. Code that does not need the
// process slot takes single slots one after the other, never two at once.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include "core/app_handle.hpp"
#include "core/child_record.hpp"
#include "core/notification_gate.hpp"
#include "core/server_restart.hpp"
#include "core/slot.hpp"
#include "core/storage_manager_handle.hpp"
#include "settings/server_settings.hpp"

namespace xelvo {

// The answer of every operation that needs a slot whose lock is broken.
inline constexpr const char* kProcessStateUnavailable = "Process state is unavailable";

struct ProcessState {
  // The first five are shared so a thread (the MediaMTX watcher) can keep them alive.
  std::shared_ptr<Slot<ChildRecord>> process = std::make_shared<Slot<ChildRecord>>();
  std::shared_ptr<Slot<ActiveSettings>> settings_in_force =
      std::make_shared<Slot<ActiveSettings>>();
  std::shared_ptr<Slot<StorageManager>> storage_manager = std::make_shared<Slot<StorageManager>>();
  std::shared_ptr<Slot<bool>> minimize_to_tray = std::make_shared<Slot<bool>>(false);
  std::shared_ptr<Slot<std::shared_ptr<TrayItem>>> tray_item =
      std::make_shared<Slot<std::shared_ptr<TrayItem>>>();
  Slot<std::filesystem::path> configuration_path;
  std::shared_ptr<Slot<ServerRestart>> restart =
      std::make_shared<Slot<ServerRestart>>(ServerRestart{});
  std::shared_ptr<Slot<DesktopNotifications>> notifications =
      std::make_shared<Slot<DesktopNotifications>>(DesktopNotifications{});
  // The recordings directory the page last listed: the only place recording bytes are served
  // from, by name.
  Slot<std::filesystem::path> listed_recordings_directory;
  // Set by the first page that asks whether it opened with the program's start.
  Slot<bool> launch_start_claimed{false};
};

}  // namespace xelvo
