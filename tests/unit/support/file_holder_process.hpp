// A real process that holds files open the way a media server holds its segments: opened
// here with the given flags, inherited by a forked child that only waits, and closed here
// so that the child is their one holder. Killed and reaped when the object goes.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <stdexcept>
#include <utility>
#include <vector>

namespace xelvo::testing {

class FileHolderProcess {
 public:
  struct Held {
    std::filesystem::path path;
    int flags;  // O_RDONLY, O_WRONLY or O_RDWR
  };

  explicit FileHolderProcess(const std::vector<Held>& files) {
    std::vector<int> descriptors;
    for (const Held& file : files) {
      const int fd = ::open(file.path.c_str(), file.flags | O_CREAT, 0644);
      if (fd < 0) throw std::runtime_error("cannot open " + file.path.string());
      descriptors.push_back(fd);
    }
    // The child says on this pipe when it holds only its files, so that nobody asks before.
    int ready[2];
    if (::pipe(ready) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // The test runner may hand its own log files down to us, even as standard output; the
      // child holds only the files it was given, as the media server holds only its segments.
      const int null = ::open("/dev/null", O_RDWR);
      for (int standard = 0; standard <= 2; ++standard) ::dup2(null, standard);
      descriptors.push_back(ready[1]);
      close_all_but(descriptors);
      const char done = 1;
      (void)!::write(ready[1], &done, 1);
      ::close(ready[1]);
      while (true) ::pause();
    }
    ::close(ready[1]);
    char done = 0;
    while (::read(ready[0], &done, 1) < 0 && errno == EINTR) {
    }
    ::close(ready[0]);
    for (const int fd : descriptors) ::close(fd);
  }
  FileHolderProcess(const FileHolderProcess&) = delete;
  FileHolderProcess& operator=(const FileHolderProcess&) = delete;
  ~FileHolderProcess() { end(); }

  pid_t pid() const { return pid_; }

  // Kills and reaps the child; its files are closed afterwards.
  void end() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(std::exchange(pid_, -1), &status, 0);
  }

 private:
  static void close_all_but(std::vector<int> kept) {
    std::sort(kept.begin(), kept.end());
    unsigned first = 3;
    for (const int fd : kept) {
      if (static_cast<unsigned>(fd) > first) ::close_range(first, fd - 1, 0);
      first = std::max(first, static_cast<unsigned>(fd) + 1);
    }
    ::close_range(first, ~0U, 0);
  }

  pid_t pid_ = -1;
};

}  // namespace xelvo::testing
