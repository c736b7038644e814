/*
 * Gathers the files held open for writing, then the directory scan, and groups the scan into
 * sessions with durations drawn from the memo. The first step to fail ends the call with its
 * error. Lookup by name works on a list already built.
 */
#include "storage/session_listing.hpp"

#include <algorithm>

#include "common/errors.hpp"
#include "storage/open_for_writing.hpp"

namespace xelvo {

std::expected<std::vector<RecordingSession>, std::string> sessions_in(
    ProcessState& state, const std::filesystem::path& directory, DurationMemo& memo) {
  // Asked before the scan, so a segment closed in between still counts as being written.
  auto held = files_held_by_media_server(state);
  if (!held) return std::unexpected(std::move(held.error()));
  auto recordings = list_recordings(directory);
  if (!recordings) return std::unexpected(std::move(recordings.error()));
  return sessions_of_listing(directory, *recordings, *held, memo);
}

std::expected<std::vector<RecordingSession>, std::string> sessions_of_listing(
    const std::filesystem::path& directory, const std::vector<Recording>& recordings,
    const FilesOpenForWriting& held, DurationMemo& memo) {
  auto sessions = recording_sessions_of(
      directory, recordings,
      [&](const Recording& recording) {
        // Matched by device and inode from the scan's own metadata, without another stat.
        return held.contains(OpenFile{static_cast<dev_t>(recording.identity.device),
                                      static_cast<ino_t>(recording.identity.inode)});
      },
      [&](const Recording& recording) { return memo.duration_of(recording); });
  // Drops entries of files gone since an earlier listing, which would otherwise pile up.
  memo.keep_only(recordings);
  return sessions;
}

std::expected<RecordingSession, std::string> session_named(
    const std::vector<RecordingSession>& sessions, const std::string& name) {
  // Relies on each session having at least one segment: front() on an empty container is
  // undefined.
  const auto session = std::find_if(
      sessions.begin(), sessions.end(),
      [&](const RecordingSession& candidate) { return candidate.segments.front().name == name; });
  if (session == sessions.end()) {
    return std::unexpected("The recording " + lossy_utf8(name) + " is no longer there.");
  }
  return *session;
}

}  // namespace xelvo
