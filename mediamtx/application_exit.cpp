#include "mediamtx/application_exit.hpp"

#include <unistd.h>

#include "core/process_state.hpp"
#include "mediamtx/child_process.hpp"
#include "mediamtx/config_folder.hpp"
#include "mediamtx/server_restart.hpp"
#include "storage/storage_manager.hpp"

namespace xelvo {

namespace {

void kill_and_reap(ProcessState& state) {
  auto process = state.process->lock();
  if (!process) return;
  // Under the process slot, so a restart that is about to start sees it cancelled.
  if (auto restart = state.restart->lock()) cancel_restart(*restart->value());
  std::optional<ChildRecord> child = process->take();
  if (!child || child->wait_status) return;
  (void)kill_child(*child);
  wait_for_child(*child);
}

// The file holds both credentials in clear; nothing reads it once MediaMTX is gone, so it
// must not outlive the application, not even after a child that ended unnoticed.
void remove_configuration(ProcessState& state) {
  auto path = state.configuration_path.lock();
  if (!path) return;
  if (std::optional<std::filesystem::path> taken = path->take()) remove_mediamtx_config(*taken);
}

}  // namespace

void end_mediamtx_on_exit(ProcessState& state) {
  StorageManager::stop(state);
  kill_and_reap(state);
  remove_configuration(state);
}

}  // namespace xelvo
