// The value of the process slot: one MediaMTX child.
#pragma once

#include <sys/types.h>

#include <optional>

#include "common/unique_fd.hpp"

namespace xelvo {

struct ChildRecord {
  pid_t pid = -1;
  UniqueFd pidfd;                  // invalid where the kernel offers no pidfd_open
  std::optional<int> wait_status;  // set once the child has been reaped
};

}  // namespace xelvo
