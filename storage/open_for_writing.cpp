// The media server's open descriptors, from /proc/<pid>/fd and /proc/<pid>/fdinfo.
//
// Why descriptors and not a guess such as "the newest file": the media server decides when a
// segment starts and ends, may write two at once, and names them from a pattern the user can
// change. What it holds open is the one fact both MediaMTX and our stand-in show the same way,
// and it needs nothing from them. Files are compared by device and inode, so a recordings
// folder reached through a link, or named differently, still matches.
#include "storage/open_for_writing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <string_view>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "core/process_state.hpp"

namespace xelvo {

namespace {

// A server with more descriptors than this is broken; going through all of them every pass
// would hold up retention for nothing. The kernel's default hard limit is 2^19 (nr_open 1M),
// a busy media server uses a few hundred.
constexpr std::size_t kMaxDescriptorsInspected = 65'536;

// An fdinfo file starts with pos, flags and mnt_id lines; the flags are well inside this.
// Longer entries (inotify, epoll) belong to descriptors we never read, as they are no files.
constexpr std::size_t kFdinfoBytesRead = 256;

// Whether the gone process, not /proc, is the reason a read failed.
bool process_is_gone(int error) {
  return error == ENOENT || error == ESRCH;
}

// The access mode from a "flags:\t<octal>" line; nothing when the entry is unreadable.
std::optional<int> descriptor_flags(int fdinfo_directory, const char* name) {
  UniqueFd info(::openat(fdinfo_directory, name, O_RDONLY | O_CLOEXEC));
  if (!info) return std::nullopt;
  char text[kFdinfoBytesRead];
  const ssize_t length = ::read(info.get(), text, sizeof text);
  if (length <= 0) return std::nullopt;
  const std::string_view content(text, static_cast<std::size_t>(length));
  constexpr std::string_view kFlags = "flags:\t";
  const std::size_t at = content.find(kFlags);
  if (at == std::string_view::npos) return std::nullopt;
  const char* begin = content.data() + at + kFlags.size();
  int flags = 0;
  const auto [end, error] = std::from_chars(begin, content.data() + content.size(), flags, 8);
  if (error != std::errc() || end == begin) return std::nullopt;
  return flags;
}

}  // namespace

std::expected<FilesOpenForWriting, std::string> files_open_for_writing(pid_t pid) {
  const std::string process = "/proc/" + std::to_string(pid);
  UniqueFd descriptors(::open((process + "/fd").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!descriptors) {
    if (process_is_gone(errno)) return FilesOpenForWriting{};
    return std::unexpected("Could not read the media server's open files: " + last_os_error());
  }
  UniqueFd fdinfo(::open((process + "/fdinfo").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!fdinfo) {
    if (process_is_gone(errno)) return FilesOpenForWriting{};
    return std::unexpected("Could not read the media server's open files: " + last_os_error());
  }
  // fdopendir takes the descriptor over when it succeeds; closedir closes it.
  DIR* listing = ::fdopendir(descriptors.get());
  if (listing == nullptr) {
    return std::unexpected("Could not read the media server's open files: " + last_os_error());
  }
  descriptors.release();
  const int listing_fd = ::dirfd(listing);
  FilesOpenForWriting files;
  std::size_t inspected = 0;
  errno = 0;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    if (++inspected > kMaxDescriptorsInspected) {
      ::closedir(listing);
      return std::unexpected("Could not read the media server's open files: it holds more than " +
                             std::to_string(kMaxDescriptorsInspected) + " descriptors");
    }
    // Following the descriptor's link reaches the open file itself, even one whose name was
    // removed meanwhile. A descriptor closed since the listing is simply not there any more.
    struct stat target {};
    if (::fstatat(listing_fd, entry->d_name, &target, 0) != 0) continue;
    if (!S_ISREG(target.st_mode)) continue;
    const std::optional<int> flags = descriptor_flags(fdinfo.get(), entry->d_name);
    if (!flags || (*flags & O_ACCMODE) == O_RDONLY) continue;
    files.insert(OpenFile{target.st_dev, target.st_ino});
  }
  const int error = errno;
  ::closedir(listing);
  if (error != 0 && !process_is_gone(error)) {
    return std::unexpected("Could not read the media server's open files: " + os_error_text(error));
  }
  return files;
}

std::optional<pid_t> media_server_pid(ProcessState& state) {
  auto slot = state.process->lock();
  if (!slot) return std::nullopt;
  const std::optional<ChildRecord>& child = slot->value();
  // Once reaped, the id may already belong to another process.
  if (!child || child->pid <= 0 || child->wait_status) return std::nullopt;
  return child->pid;
}

std::expected<FilesOpenForWriting, std::string> files_held_by_media_server(ProcessState& state) {
  const std::optional<pid_t> pid = media_server_pid(state);
  if (!pid) return FilesOpenForWriting{};
  return files_open_for_writing(*pid);
}

std::expected<bool, std::string> held_open_by_media_server(ProcessState& state,
                                                           const std::filesystem::path& file) {
  struct stat status {};
  if (::lstat(file.c_str(), &status) != 0) {
    return std::unexpected("Could not inspect " + display_path(file) + ": " + last_os_error());
  }
  auto held = files_held_by_media_server(state);
  if (!held) return std::unexpected(std::move(held.error()));
  return held->contains(OpenFile{status.st_dev, status.st_ino});
}

}  // namespace xelvo
