// The recordings as a user thinks of them: sessions of segments that follow each other in
// time, newest first, each with its start, its measured length, its size and its files.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/recordings.hpp"

namespace xelvo {

// A segment that starts at most this long after the previous one's end continues its
// session; the playback server joins segments with the same allowance.
inline constexpr std::int64_t kSessionJoinMicroseconds = 1'000'000;

struct RecordingSegment {
  std::string name;           // one file name directly inside the recordings directory
  std::int64_t start_us = 0;  // microseconds since the epoch
  double seconds = 0.0;       // measured; for a segment still being written, so far
  std::uint64_t bytes = 0;
  bool being_written = false;  // held open for writing by the media server
};

struct RecordingSession {
  std::vector<RecordingSegment> segments;  // oldest first
  std::int64_t start_us = 0;
  double seconds = 0.0;  // the sum of the segments' seconds
  std::uint64_t bytes = 0;
  bool being_written = false;
};

// The start encoded in a file name of the form 2024-05-01_13-45-07-123456.mp4 (local time,
// the fraction in microseconds), or nothing when the name is not of that form. The local
// time is that of the zone the C library last loaded (tzset).
std::optional<std::int64_t> segment_start_from_name(std::string_view file_name);

// Sessions of `segments`, newest first: sorted by start, a segment joins the session before
// it when it starts within kSessionJoinMicroseconds of that session's end, overlaps included.
std::vector<RecordingSession> group_recording_sessions(std::vector<RecordingSegment> segments);

// Whether a scanned file is held open for writing by the media server.
using BeingWritten = std::function<bool(const Recording&)>;

// The sessions of the MP4 segments directly inside `directory` among `recordings` (its
// listing), each measured by `duration_of`. A segment's start comes from its name, else from
// its modification time less its length. A finished segment that cannot be measured fails
// the whole; one still being written counts with the seconds it has so far, or none.
std::expected<std::vector<RecordingSession>, std::string> recording_sessions_of(
    const std::filesystem::path& directory, const std::vector<Recording>& recordings,
    const BeingWritten& being_written, const DurationOf& duration_of);

// "2024-05-01T13:45:07+02:00": local time with its offset, to the second.
std::string local_iso_time(std::int64_t microseconds);

}  // namespace xelvo
