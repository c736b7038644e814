#include "mediamtx/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "common/errors.hpp"

namespace xelvo {

namespace {

struct Pipe {
  UniqueFd read;
  UniqueFd write;
};

std::expected<Pipe, std::string> make_pipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_os_error());
  return Pipe{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Between fork and execv only async-signal-safe calls. On failure the errno goes to the
// parent over `error_fd`, which the successful exec closes.
[[noreturn]] void run_child(const char* program, char* const argv[], pid_t parent, int stdout_fd,
                            int stderr_fd, int error_fd) {
  const auto fail = [error_fd] {
    const int error = errno;
    [[maybe_unused]] ssize_t n = ::write(error_fd, &error, sizeof error);
    ::_exit(127);
  };
  // The parent's blocked signals would otherwise carry over the exec and could keep the
  // parent-death SIGTERM from arriving.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  if (::prctl(PR_SET_PDEATHSIG, SIGTERM) != 0) fail();
  // The parent may have died before the request above was in place.
  if (::getppid() != parent) ::kill(::getpid(), SIGTERM);
  if (::dup2(stdout_fd, STDOUT_FILENO) < 0 || ::dup2(stderr_fd, STDERR_FILENO) < 0) fail();
  // Libraries open descriptors without close-on-exec (GTK's and WebKit's /dev/urandom were
  // seen in MediaMTX): only the standard streams may reach the program. Marked rather than
  // closed, so that the error pipe still reports a failed exec.
  if (::close_range(3, ~0U, CLOSE_RANGE_CLOEXEC) != 0) fail();
  ::execv(program, argv);
  fail();
  ::_exit(127);
}

// The errno a failed child sent, or 0 once the exec closed the pipe.
int read_exec_error(int fd) {
  int error = 0;
  std::size_t got = 0;
  while (got < sizeof error) {
    const ssize_t n = ::read(fd, reinterpret_cast<char*>(&error) + got, sizeof error - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got == sizeof error ? error : 0;
}

}  // namespace

std::expected<SpawnedChild, std::string> spawn_child(const std::filesystem::path& program,
                                                     const std::filesystem::path& argument) {
  auto out = make_pipe();
  if (!out) return std::unexpected(out.error());
  auto err = make_pipe();
  if (!err) return std::unexpected(err.error());
  auto exec_error = make_pipe();
  if (!exec_error) return std::unexpected(exec_error.error());

  std::string program_text = program.string();
  std::string argument_text = argument.string();
  std::vector<char*> argv = {program_text.data(), argument_text.data(), nullptr};
  const pid_t parent = ::getpid();

  const pid_t pid = ::fork();
  if (pid < 0) return std::unexpected(last_os_error());
  if (pid == 0) {
    run_child(program_text.c_str(), argv.data(), parent, out->write.get(), err->write.get(),
              exec_error->write.get());
  }

  ChildRecord record;
  record.pid = pid;
  // Kernels before 5.3 have no pidfd_open; the process id serves there.
  record.pidfd.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
  out->write.reset();
  err->write.reset();
  exec_error->write.reset();

  if (const int error = read_exec_error(exec_error->read.get()); error != 0) {
    wait_for_child(record);
    return std::unexpected(os_error_text(error));
  }
  return SpawnedChild{std::move(record), std::move(out->read), std::move(err->read)};
}

std::expected<std::optional<int>, std::string> poll_child_exit(ChildRecord& child) {
  if (child.wait_status) return child.wait_status;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(child.pid, &status, WNOHANG);
  } while (reaped < 0 && errno == EINTR);
  if (reaped < 0) return std::unexpected(last_os_error());
  if (reaped == 0) return std::nullopt;
  child.wait_status = status;
  return status;
}

std::expected<void, std::string> kill_child(const ChildRecord& child) {
  const long sent = child.pidfd.valid()
                        ? ::syscall(SYS_pidfd_send_signal, child.pidfd.get(), SIGKILL, nullptr, 0)
                        : ::kill(child.pid, SIGKILL);
  if (sent != 0) return std::unexpected(last_os_error());
  return {};
}

void wait_for_child(ChildRecord& child) {
  if (child.wait_status) return;
  int status = 0;
  pid_t reaped;
  do {
    reaped = ::waitpid(child.pid, &status, 0);
  } while (reaped < 0 && errno == EINTR);
  if (reaped == child.pid) child.wait_status = status;
}

std::string describe_wait_status(int status) {
  if (WIFEXITED(status)) return "exit status: " + std::to_string(WEXITSTATUS(status));
  if (WIFSIGNALED(status)) {
    const int signal = WTERMSIG(status);
    const char* abbreviation = ::sigabbrev_np(signal);
    std::string text = "signal: " + std::to_string(signal);
    if (abbreviation != nullptr) text += " (SIG" + std::string(abbreviation) + ")";
    if (WCOREDUMP(status)) text += " (core dumped)";
    return text;
  }
  return "unknown wait status " + std::to_string(status);
}

}  // namespace xelvo
