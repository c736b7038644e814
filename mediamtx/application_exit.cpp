#include "mediamtx/application_exit.hpp"

#include "app/core/process_state.hpp"
#include "mediamtx/child_process.hpp"

namespace xelvo {

void end_mediamtx_on_exit(ProcessState& state) {
  StorageManager::stop(state);

  auto process = state.process->lock();
  if (!process) return;
  std::optional<ChildRecord> child = process->take();
  if (!child || child->wait_status) return;
  (void)kill_child(*child);
  wait_for_child(*child);
}

}  // namespace xelvo
