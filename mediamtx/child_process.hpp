// Starting, signalling and reaping the one MediaMTX child.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "common/unique_fd.hpp"
#include "core/child_record.hpp"

namespace xelvo {

// A started child and the read ends of its standard output and standard error.
struct SpawnedChild {
  ChildRecord record;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
};

// fork and execv of `program` with `argument` as its only argument; standard input,
// environment and working directory are inherited. The child asks for SIGTERM when this
// process dies (and sends it to itself when this process is already gone) before the
// program image starts. Fails with the operating system's error text, also for an exec
// failure, which comes back over a close-on-exec pipe.
std::expected<SpawnedChild, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::filesystem::path& argument);

// Whether the child has ended, without blocking: nothing while it runs, else its wait
// status, which is also recorded. Fails with the operating system's error text.
std::expected<std::optional<int>, std::string> poll_child_exit(ChildRecord& child);

// SIGKILL through the process file descriptor when there is one, else by process id.
std::expected<void, std::string> kill_child(const ChildRecord& child);

// Blocks until the child has ended and reaps it; errors are ignored by every caller.
void wait_for_child(ChildRecord& child);

// The wait status in words: "exit status: 0", "signal: 9 (SIGKILL)",
// "signal: 6 (SIGABRT) (core dumped)".
std::string describe_wait_status(int status);

}  // namespace xelvo
