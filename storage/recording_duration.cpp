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

RecordingMeasurement measure_recording(const std::filesystem::path& path) {
  // O_NOFOLLOW: a file swapped for a link since the scan is not followed. O_NONBLOCK: one
  // swapped for a FIFO cannot hang the caller; it has no size and fails to parse.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (!fd) {
    return {
        std::unexpected("Could not open recording " + display_path(path) + ": " + last_os_error()),
        std::nullopt};
  }
  struct stat before {};
  if (::fstat(fd.get(), &before) != 0) {
    return {std::unexpected("Could not inspect recording " + display_path(path) + ": " +
                            last_os_error()),
            std::nullopt};
  }
  Mp4FileInput input(fd.get());
  const Mp4ReadOutcome outcome =
      read_mp4_durations(input, static_cast<std::uint64_t>(before.st_size));

  // A writer that changed the file while it was read leaves other metadata behind; what was
  // read then belongs to no single content, and is answered but not vouched for.
  std::optional<FileIdentity> stable_identity;
  struct stat after {};
  if (!input.read_failed() && ::fstat(fd.get(), &after) == 0 &&
      file_identity_of(before) == file_identity_of(after)) {
    stable_identity = file_identity_of(before);
  }

  if (!outcome.ok) {
    return {std::unexpected("Could not parse recording " + display_path(path) + ": " +
                            lossy_utf8(outcome.error)),
            stable_identity};
  }
  const double seconds = mp4_duration_seconds(outcome.durations);
  if (!(seconds > 0)) {
    return {std::unexpected("Recording " + display_path(path) + " has no usable duration metadata"),
            stable_identity};
  }
  return {seconds, stable_identity};
}

std::expected<double, std::string> recording_duration(const std::filesystem::path& path) {
  return measure_recording(path).seconds;
}

std::expected<std::vector<Recording>, std::string> list_recordings(
    const std::filesystem::path& directory) {
  if (!recordings_exist(directory)) return std::vector<Recording>{};
  auto recordings = collect_recordings(directory);
  if (!recordings) return std::unexpected("Could not inspect recordings: " + recordings.error());
  return recordings;
}

std::expected<RecordingsMeasure, std::string> measure_listing(
    const std::vector<Recording>& recordings, const DurationOf& duration_of) {
  RecordingsMeasure measure;
  for (const Recording& recording : recordings) {
    measure.used_bytes += recording.size;
    if (!has_mp4_extension(recording.path.filename().native())) continue;
    auto seconds = duration_of(recording);
    if (!seconds) return std::unexpected(std::move(seconds.error()));
    measure.recorded_seconds += *seconds;
  }
  return measure;
}

std::expected<RecordingsMeasure, std::string> measure_recordings(
    const std::filesystem::path& directory) {
  auto recordings = list_recordings(directory);
  if (!recordings) return std::unexpected(std::move(recordings.error()));
  return measure_listing(
      *recordings, [](const Recording& recording) { return recording_duration(recording.path); });
}

}  // namespace xelvo
