// A tmpfs of a chosen size mounted on a fresh folder, for tests of what happens when the
// disk is nearly full. The mount lives in a mount namespace of the calling thread's own
// (unshare(CLONE_NEWNS) affects only the caller), so nobody else on the machine sees it;
// it needs root, as the tests run here and in CI, and fails loudly without.
#pragma once

#include <sched.h>
#include <sys/mount.h>
#include <sys/statvfs.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace xelvo::testing {

class SmallFileSystem {
 public:
  SmallFileSystem(const std::filesystem::path& mount_point, std::uint64_t size_bytes)
      : mount_point_(mount_point) {
    std::filesystem::create_directories(mount_point_);
    if (::unshare(CLONE_NEWNS) != 0) fail("unshare(CLONE_NEWNS)");
    // Mounts made below stay in this namespace instead of propagating back to the host's.
    if (::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("private /");
    const std::string options = "size=" + std::to_string(size_bytes) + ",mode=0755";
    if (::mount("xelvo-test", mount_point_.c_str(), "tmpfs", 0, options.c_str()) != 0) {
      fail("mount tmpfs");
    }
  }
  SmallFileSystem(const SmallFileSystem&) = delete;
  SmallFileSystem& operator=(const SmallFileSystem&) = delete;
  ~SmallFileSystem() { ::umount2(mount_point_.c_str(), MNT_DETACH); }

  // statvfs's free figure for an unprivileged writer, in bytes.
  std::uint64_t free_bytes() const {
    struct statvfs figures {};
    if (::statvfs(mount_point_.c_str(), &figures) != 0) fail("statvfs");
    return static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize;
  }

 private:
  [[noreturn]] static void fail(const std::string& what) {
    throw std::runtime_error(what + " failed: " + std::strerror(errno) +
                             " (these tests mount a small file system and need root)");
  }

  std::filesystem::path mount_point_;
};

}  // namespace xelvo::testing
