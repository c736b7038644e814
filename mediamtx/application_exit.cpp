#include "mediamtx/application_exit.hpp"

#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "app/core/process_state.hpp"

namespace xelvo {

void end_mediamtx_on_exit(ProcessState& state) {
  if (auto manager = state.storage_manager->lock()) {
    if (std::optional<StorageManager> taken = manager->take()) taken->signal_stop();
  }

  auto process = state.process->lock();
  if (!process) return;
  std::optional<ChildRecord> child = process->take();
  if (!child || child->wait_status) return;
  if (child->pidfd.valid()) {
    ::syscall(SYS_pidfd_send_signal, child->pidfd.get(), SIGKILL, nullptr, 0);
  } else {
    ::kill(child->pid, SIGKILL);
  }
  int status = 0;
  while (::waitpid(child->pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace xelvo
