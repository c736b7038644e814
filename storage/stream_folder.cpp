/*
 * Tries the folder without following a link; only when that is refused does it check the link's
 * owner, follow it and check the target's owner. A real folder is returned without an owner check.
 */
#include "storage/stream_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/errors.hpp"

namespace xelvo {

std::expected<UniqueFd, int> open_stream_folder(const std::filesystem::path& folder) {
  UniqueFd opened(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (opened) return opened;
  // O_NOFOLLOW on a link fails with ELOOP (open(2)); ENOTDIR where O_DIRECTORY is
  // checked first.
  if (errno != ELOOP && errno != ENOTDIR) return std::unexpected(errno);
  // Saved because lstat may overwrite errno: a plain file here gives ENOTDIR, and the caller gets
  // that.
  const int refused = errno;
  struct stat link {};
  if (::lstat(folder.c_str(), &link) != 0) return std::unexpected(errno);
  if (!S_ISLNK(link.st_mode)) return std::unexpected(refused);
  if (link.st_uid != ::geteuid()) return std::unexpected(EPERM);
  UniqueFd target(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!target) return std::unexpected(errno);
  struct stat status {};
  // Asks the descriptor, not the path, so the owner checked is that of the very folder returned,
  // even if the link changed meanwhile.
  if (::fstat(target.get(), &status) != 0) return std::unexpected(errno);
  if (status.st_uid != ::geteuid()) return std::unexpected(EPERM);
  return target;
}

std::string stream_folder_error(const std::filesystem::path& folder, int error) {
  if (error == EPERM) {
    return display_path(folder) +
           " is a link that another user made or that leads to "
           "another user's folder";
  }
  return os_error_text(error);
}

}  // namespace xelvo
