// The playback server: GET /list?path=<name>[&start=<RFC 3339>&end=<RFC 3339>] lists the
// recorded time of a path, consecutive segments joined into one entry; GET /get?path=<name>
// &start=<RFC 3339>&duration=<seconds, or 1m30s>[&format=fmp4|mp4] serves exactly that
// stretch as MP4, fragmented unless asked otherwise. Both need the playback permission for
// the path.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

#include "standin/config.hpp"
#include "standin/http_types.hpp"

namespace standin {

struct RecordedSpan {
  std::filesystem::path file;
  std::chrono::system_clock::time_point start;
  double duration = 0;
};

// A stretch of recorded time without a pause: segments that each start where the one
// before ends.
struct RecordedRun {
  std::vector<RecordedSpan> segments;
  std::chrono::system_clock::time_point start;
  std::chrono::microseconds duration{0};
};

// Segments joined into runs: a segment starting within a small tolerance of the end of the
// one before continues its run.
std::vector<RecordedRun> join_consecutive(const std::vector<RecordedSpan>& spans);

// "60", "1.5" (seconds) or a duration such as "10s" or "1m30s"; nothing for anything else,
// zero, a negative or an implausibly long duration.
std::optional<std::chrono::microseconds> parse_playback_duration(std::string_view text);

// The end of a window of `duration` (> 0) from `start`. A window reaching past the latest
// time the clock can hold ends there instead of overflowing it.
std::chrono::system_clock::time_point window_end(std::chrono::system_clock::time_point start,
                                                 std::chrono::microseconds duration);

HttpAnswer answer_playback(const Config& config, const HttpRequest& request);

}  // namespace standin
