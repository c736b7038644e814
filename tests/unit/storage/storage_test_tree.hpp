// A scratch directory tree for storage tests: files of any size (sparse, so gigabytes
// cost no disk), modification times set explicitly, links and subdirectories.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>

namespace xelvo::testing {

inline constexpr std::uint64_t kGigabyte = 1'000'000'000;

class ScratchTree {
 public:
  ScratchTree() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "xelvo-storage-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
    root_ = pattern;
  }
  ScratchTree(const ScratchTree&) = delete;
  ScratchTree& operator=(const ScratchTree&) = delete;
  ~ScratchTree() {
    std::error_code ignored;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ignored);
    std::filesystem::remove_all(root_, ignored);
  }

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path path(std::string_view relative) const { return root_ / relative; }

  // A file of `size` bytes (a hole, unless `content` is given) with the given mtime.
  std::filesystem::path file(std::string_view relative, std::uint64_t size,
                             std::int64_t mtime_seconds = 1'700'000'000,
                             long mtime_nanoseconds = 0) const {
    const std::filesystem::path target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + target.string());
    const bool sized = ::ftruncate(fd, static_cast<off_t>(size)) == 0;
    ::close(fd);
    if (!sized) throw std::runtime_error("cannot size " + target.string());
    set_mtime(target, mtime_seconds, mtime_nanoseconds);
    return target;
  }

  std::filesystem::path bytes(std::string_view relative, std::string_view content) const {
    const std::filesystem::path target = path(relative);
    std::filesystem::create_directories(target.parent_path());
    const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw std::runtime_error("cannot create " + target.string());
    const bool written =
        ::write(fd, content.data(), content.size()) == static_cast<ssize_t>(content.size());
    ::close(fd);
    if (!written) throw std::runtime_error("cannot write " + target.string());
    return target;
  }

  static void set_mtime(const std::filesystem::path& target, std::int64_t seconds,
                        long nanoseconds) {
    const timespec times[2] = {{seconds, nanoseconds}, {seconds, nanoseconds}};
    if (::utimensat(AT_FDCWD, target.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) {
      throw std::runtime_error("cannot set the time of " + target.string());
    }
  }

 private:
  std::filesystem::path root_;
};

}  // namespace xelvo::testing
