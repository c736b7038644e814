// The supervised MediaMTX child: the start_server, stop_server and server_status bodies,
// and the watcher that notices when MediaMTX ends by itself.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "common/json.hpp"
#include "core/process_state.hpp"
#include "settings/server_settings.hpp"

namespace xelvo {

class AppHandle;

// Validates, writes the configuration, starts MediaMTX and its storage manager, then the
// two output readers and the watcher; logs "MediaMTX process started." and sends the
// state true. At most one child at a time: "MediaMTX is already running".
std::expected<void, std::string> start_server(AppHandle& app, ProcessState& state,
                                              const ServerSettings& settings);

// A restart of the server with the last start's settings: like start_server, but does
// nothing (and answers success) once `generation` of the restart slot has moved on.
std::expected<void, std::string> restart_server(AppHandle& app, ProcessState& state,
                                                const ServerSettings& settings,
                                                std::uint64_t generation);

// Stops the storage manager, cancels a pending restart, kills (SIGKILL) and reaps MediaMTX,
// clears the settings in force and deletes the configuration file; logs "MediaMTX process stopped."
// and sends the state false. Without a child: nothing but the storage manager stop, no event.
std::expected<void, std::string> stop_server(AppHandle& app, ProcessState& state);

// {"running": ..., "settings": ActiveSettings or null}; never fails and never holds keys.
// A child it finds ended is reaped here and restarted like one the watcher finds.
Json server_status(AppHandle& app, ProcessState& state);

// The watcher thread's body: every 500 ms, under the process slot, checks whether the
// child `pid` has ended; on its end clears the slots, stops the storage manager, deletes
// `config_path`, logs "MediaMTX exited with status <status>." and sends the state false.
// The exit line follows the child's own last lines (waiting for `drain` at most a second).
// Ends without an event once the slot no longer holds that child.
struct WatchedSlots {
  std::shared_ptr<Slot<ChildRecord>> process;
  std::shared_ptr<Slot<ActiveSettings>> settings_in_force;
  std::shared_ptr<Slot<StorageManager>> storage_manager;
};
class OutputDrain;
void watch_child(const std::shared_ptr<AppHandle>& app, WatchedSlots slots,
                 const std::shared_ptr<OutputDrain>& drain, pid_t pid,
                 std::filesystem::path config_path);

}  // namespace xelvo
