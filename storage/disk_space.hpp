// How much room the file system holding the recordings has, for the page's warning and for
// the reserve that retention keeps free.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

namespace xelvo {

// Retention keeps at least this much free on the recordings' file system: a full disk stops
// the recording with write errors, and a desktop whose home is full misbehaves all over.
inline constexpr std::uint64_t kDiskReserveBytes = 1'000'000'000;

struct DiskSpace {
  std::uint64_t free_bytes = 0;  // available to an unprivileged writer (f_bavail)
  std::uint64_t disk_bytes = 0;  // the whole file system (f_blocks)
  bool operator==(const DiskSpace&) const = default;
};

// statvfs of `directory`, or of its nearest ancestor that can be read while it does not
// exist yet. Fails with "Could not read free disk space: <error>" only when none can.
std::expected<DiskSpace, std::string> disk_space(const std::filesystem::path& directory);

}  // namespace xelvo
