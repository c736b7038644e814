/*
 * Walks up from the wanted folder to the nearest existing directory, noting what is missing, then
 * makes those folders from the top down.
 */
#include "common/private_folders.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <vector>

namespace xelvo {

std::expected<void, int> create_private_folders(const std::filesystem::path& folder) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = folder;; at = at.parent_path()) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(ENOTDIR);
      break;
    }
    if (errno != ENOENT) return std::unexpected(errno);
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto made = missing.rbegin(); made != missing.rend(); ++made) {
    // Another process may make the folder between the stat and this call, so EEXIST counts as
    // success.
    if (::mkdir(made->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(errno);
  }
  return {};
}

}  // namespace xelvo
