// The seconds of video in the recordings: one MP4 file opened without following links or
// blocking and measured from its boxes, and the whole directory summed up (recordings.hpp).
#include <fcntl.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "storage/mp4_box_reader.hpp"
#include "storage/mp4_file_input.hpp"
#include "storage/recordings.hpp"

namespace xelvo {

std::expected<double, std::string> recording_duration(const std::filesystem::path& path) {
  // O_NOFOLLOW: a file swapped for a link since the scan is not followed. O_NONBLOCK: one
  // swapped for a FIFO cannot hang the caller; it has no size and fails to parse.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    return std::unexpected("Could not open recording " + display_path(path) + ": " +
                           last_os_error());
  }
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) {
    return std::unexpected("Could not inspect recording " + display_path(path) + ": " +
                           last_os_error());
  }
  Mp4FileInput input(fd.get());
  const Mp4ReadOutcome outcome =
      read_mp4_durations(input, static_cast<std::uint64_t>(status.st_size));
  if (!outcome.ok) {
    return std::unexpected("Could not parse recording " + display_path(path) + ": " +
                           lossy_utf8(outcome.error));
  }
  const double seconds = mp4_duration_seconds(outcome.durations);
  if (!(seconds > 0)) {
    return std::unexpected("Recording " + display_path(path) + " has no usable duration metadata");
  }
  return seconds;
}

std::expected<RecordingsMeasure, std::string> measure_recordings(
    const std::filesystem::path& directory) {
  RecordingsMeasure measure;
  if (!recordings_exist(directory)) return measure;
  auto recordings = collect_recordings(directory);
  if (!recordings) return std::unexpected("Could not inspect recordings: " + recordings.error());
  for (const Recording& recording : *recordings) {
    measure.used_bytes += recording.size;
    if (!has_mp4_extension(recording.path.filename().native())) continue;
    auto seconds = recording_duration(recording.path);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    measure.recorded_seconds += *seconds;
  }
  return measure;
}

}  // namespace xelvo
