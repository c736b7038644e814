// Keeping the recordings under the storage limit, and the tray's storage line.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include <sys/types.h>

#include "storage/disk_space.hpp"
#include "storage/open_for_writing.hpp"

namespace xelvo {

class AppHandle;

inline constexpr std::uint64_t kBytesPerGigabyte = 1'000'000'000;

struct RemovedRecordings {
  std::uint64_t count = 0;
  std::uint64_t bytes = 0;
  bool operator==(const RemovedRecordings&) const = default;
};

struct RetentionResult {
  RemovedRecordings to_fit_limit;
  // The recording being written that the walk reached with the total still above the limit.
  std::optional<std::filesystem::path> kept_while_recording;
  // Removed while the file system had less free than the reserve, once within the limit.
  RemovedRecordings for_disk_reserve;
  bool operator==(const RetentionResult&) const = default;
};

// Deletes recordings oldest first (stable on equal times) until their total is at most
// `limit_bytes`. Only regular files found below `recordings_directory` are removed, never a
// directory and never anything a link points to, and never a file that `media_server` (the
// child's process id) holds open for writing: the walk skips it and goes on. While the file
// system has less than `reserve_bytes` free (read once at the start), the walk goes on past
// the limit, by the same rules, until the removed files' blocks make up the difference.
std::expected<RetentionResult, std::string> enforce_storage_limit(
    const std::filesystem::path& recordings_directory, std::uint64_t limit_bytes,
    std::optional<pid_t> media_server = std::nullopt,
    std::uint64_t reserve_bytes = kDiskReserveBytes);

struct Removal {
  int error = 0;      // an errno, or 0
  bool held = false;  // left alone: the media server is writing it
  // What the file system gets back: the blocks of the file, so a sparse file counts for no
  // more than it occupies. A file another process still has open gives back nothing until
  // it is closed, which this cannot see and the free space read at the next pass will.
  std::uint64_t freed_bytes = 0;
};

// Unlinks one file that a scan of `recordings_directory` found, by its names below the
// directory and without following a link on the way; never a directory, and never a file
// among `held`.
Removal remove_recording(const std::filesystem::path& recordings_directory,
                         const std::filesystem::path& file, const FilesOpenForWriting& held);

// "Storage: <used>/<limit> GB (<percent>%)".
std::string storage_line_text(std::uint64_t used_bytes, std::uint64_t limit_bytes);

// Sets the tray's storage line to storage_line_text; a broken slot, no tray item or a shell
// that cannot set it leaves the line as it was.
void set_storage_line(AppHandle& app, std::uint64_t used_bytes, std::uint64_t limit_bytes);

// Sets the tray's storage line from a fresh scan; any failure leaves the line as it was.
void refresh_storage_label(AppHandle& app, const std::filesystem::path& recordings_directory,
                           std::uint64_t limit_bytes);

}  // namespace xelvo
