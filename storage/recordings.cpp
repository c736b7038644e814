/*
 * Walks a recordings directory and the directories below it, and collects each regular file with
 * its size, modification time and identity. collect_recordings opens the top directory and
 * scan_directory recurses from there, adding to one shared vector. An error at any depth ends the
 * walk, so a caller gets a whole listing or none. list_recordings asks recordings_exist first and
 * answers an absent directory with an empty list.
 */
#include "storage/recordings.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <memory>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "storage/stream_folder.hpp"

namespace xelvo {

namespace {

struct DirCloser {
  void operator()(DIR* dir) const { ::closedir(dir); }
};
using DirStream = std::unique_ptr<DIR, DirCloser>;

FileTime modification_time_of(const struct stat& status) {
  // A nanosecond part outside one second is not a time the kernel should report; the
  // epoch stands in for it so the oldest-first order stays well defined.
  if (status.st_mtim.tv_nsec < 0 || status.st_mtim.tv_nsec > 999'999'999) return FileTime{};
  return FileTime{static_cast<std::int64_t>(status.st_mtim.tv_sec),
                  static_cast<std::int64_t>(status.st_mtim.tv_nsec)};
}

// Lists one open directory into `found`, entering subdirectories where they are met.
// Subdirectories are opened relative to their parent with O_NOFOLLOW, so an entry that is
// swapped for a link after its metadata was read is refused instead of followed.
std::expected<void, std::string> scan_directory(UniqueFd directory_fd,
                                                const std::filesystem::path& directory,
                                                std::vector<Recording>& found) {
  DirStream stream(::fdopendir(directory_fd.get()));
  if (!stream) return std::unexpected(last_os_error());
  // fdopendir takes the descriptor over only when it succeeds. Until then directory_fd closes it;
  // from here the stream does, and without the release it would be closed twice.
  directory_fd.release();
  const int parent = ::dirfd(stream.get());
  while (true) {
    // readdir returns null both at the end and on an error, and only errno tells them apart, so it
    // is cleared before each call.
    errno = 0;
    const dirent* entry = ::readdir(stream.get());
    if (entry == nullptr) {
      if (errno != 0) return std::unexpected(last_os_error());
      return {};
    }
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat status {};
    // The link itself is inspected, not its target. A link is then neither a regular file nor a
    // directory and is passed over, as are FIFOs and sockets.
    if (::fstatat(parent, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::unexpected(last_os_error());
    }
    std::filesystem::path path = directory / name;
    if (S_ISREG(status.st_mode)) {
      found.push_back(Recording{std::move(path), modification_time_of(status),
                                static_cast<std::uint64_t>(status.st_size),
                                file_identity_of(status)});
    } else if (S_ISDIR(status.st_mode)) {
      // The parent's stream stays open during the recursion, so a walk holds one descriptor for
      // each level it is deep.
      UniqueFd child(
          ::openat(parent, entry->d_name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!child) return std::unexpected(last_os_error());
      if (auto scanned = scan_directory(std::move(child), path, found); !scanned) {
        return scanned;
      }
    }
  }
}

}  // namespace

// Two equal identities stand for unchanged content, as measure_recording uses them around a read.
// The change time is included because a program can set the modification time back, but not that
// one.
FileIdentity file_identity_of(const struct stat& status) {
  return FileIdentity{
      static_cast<std::uint64_t>(status.st_dev),
      static_cast<std::uint64_t>(status.st_ino),
      static_cast<std::uint64_t>(status.st_size),
      FileTime{static_cast<std::int64_t>(status.st_mtim.tv_sec),
               static_cast<std::int64_t>(status.st_mtim.tv_nsec)},
      FileTime{static_cast<std::int64_t>(status.st_ctim.tv_sec),
               static_cast<std::int64_t>(status.st_ctim.tv_nsec)},
  };
}

std::filesystem::path recordings_directory_of(const std::filesystem::path& output_directory) {
  return output_directory / kStreamPath;
}

std::expected<std::vector<Recording>, std::string> collect_recordings(
    const std::filesystem::path& directory) {
  auto root = open_stream_folder(directory);
  if (!root) return std::unexpected(stream_folder_error(directory, root.error()));
  std::vector<Recording> found;
  if (auto scanned = scan_directory(std::move(*root), directory, found); !scanned) {
    return std::unexpected(std::move(scanned.error()));
  }
  // In the order the directories gave their entries; a caller that needs oldest first has to sort.
  return found;
}

bool recordings_exist(const std::filesystem::path& directory) {
  struct stat status {};
  // Follows a final link and does not ask for a directory; whatever makes stat fail counts as not
  // there.
  return ::stat(directory.c_str(), &status) == 0;
}

bool has_mp4_extension(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  // Only the last dot counts: "a.MP4" passes, "a.mp4.part" does not, and ".mp4" is a hidden file
  // without an extension.
  if (dot == std::string_view::npos || dot == 0 || file_name == "..") return false;
  const std::string_view extension = file_name.substr(dot + 1);
  if (extension.size() != 3) return false;
  // Folds ASCII letters only, so the result does not depend on the locale.
  const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; };
  return lower(extension[0]) == 'm' && lower(extension[1]) == 'p' && extension[2] == '4';
}

}  // namespace xelvo
