// The measured seconds (or the failure sentence) of each MP4 recording, kept between polls so
// that a poll where nothing changed costs the listing alone, while every answer stays the one
// a fresh read of every file would give.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "storage/recordings.hpp"

namespace xelvo {

// How far apart two writes may be and still get the same time stamp. FAT keeps modification
// times in steps of two seconds, the coarsest among the file systems a recordings folder may
// live on; ext4, btrfs and tmpfs stamp from the kernel's coarse clock, a few milliseconds per
// step. A longer value only costs reading a file changed within it once more.
inline constexpr std::chrono::nanoseconds kTimestampGranularity = std::chrono::seconds(2);

// Safe to use from several threads at once; no lock is held while a file is read.
class DurationMemo {
 public:
  explicit DurationMemo(std::chrono::nanoseconds granularity = kTimestampGranularity)
      : granularity_(granularity) {}
  // A memo that, before reading a file, takes what `neighbour` knows of it under the same
  // rule: the recordings view's first listing starts from the storage poll's measurements.
  explicit DurationMemo(std::shared_ptr<const DurationMemo> neighbour,
                        std::chrono::nanoseconds granularity = kTimestampGranularity)
      : granularity_(granularity), neighbour_(std::move(neighbour)) {}
  DurationMemo(const DurationMemo&) = delete;
  DurationMemo& operator=(const DurationMemo&) = delete;

  // recording_duration of a listed recording. A kept answer serves while the listing's
  // identity of the file is the one measured, and the file's times were older than the
  // moment of measuring by more than the granularity: a write in the same tick as the
  // measurement would otherwise leave the identity as it was (git's "racily clean" entries).
  // Anything else is measured, and kept when the file held still while it was read.
  std::expected<double, std::string> duration_of(const Recording& recording);

  // Forgets every file that is not among `recordings`.
  void keep_only(const std::vector<Recording>& recordings);

  std::size_t size() const;
  // How many times a file was read rather than answered from the memo.
  std::uint64_t files_read() const;

 private:
  struct Entry {
    FileIdentity identity;
    FileTime measured_at;
    std::expected<double, std::string> seconds;
  };
  bool trusted(const Entry& entry, const FileIdentity& listed) const;
  std::optional<Entry> trusted_entry(const std::string& key, const FileIdentity& listed) const;

  const std::chrono::nanoseconds granularity_;
  const std::shared_ptr<const DurationMemo> neighbour_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::uint64_t files_read_ = 0;
};

// measure_recordings, its durations through `memo`, which afterwards holds only the files
// of this listing.
std::expected<RecordingsMeasure, std::string> measure_recordings(
    const std::filesystem::path& directory, DurationMemo& memo);

}  // namespace xelvo
