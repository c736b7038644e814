#include "storage/disk_space.hpp"

#include <sys/statvfs.h>

#include <cerrno>

#include "common/errors.hpp"

namespace xelvo {

std::expected<DiskSpace, std::string> disk_space(const std::filesystem::path& directory) {
  std::filesystem::path candidate = directory;
  int first_error = 0;
  while (true) {
    struct statvfs file_system {};
    if (::statvfs(candidate.c_str(), &file_system) == 0) {
      return DiskSpace{static_cast<std::uint64_t>(file_system.f_bavail) * file_system.f_frsize,
                       static_cast<std::uint64_t>(file_system.f_blocks) * file_system.f_frsize};
    }
    if (first_error == 0) first_error = errno;
    const std::filesystem::path parent = candidate.parent_path();
    // The root, or a relative path worn down to nothing: no ancestor is left to ask.
    if (parent.empty() || parent == candidate) break;
    candidate = parent;
  }
  return std::unexpected("Could not read free disk space: " + os_error_text(first_error));
}

}  // namespace xelvo
