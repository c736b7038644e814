// The playback server: GET /list?path=<name> lists the recorded segments of a path,
// GET /get?path=<name>&start=<RFC 3339>&duration=<seconds> serves the segment holding
// that start as MP4. Both need the playback permission for the path.
#pragma once

#include <chrono>
#include <filesystem>
#include <vector>

#include "standin/config.hpp"
#include "standin/http_types.hpp"

namespace standin {

struct RecordedSpan {
  std::filesystem::path file;
  std::chrono::system_clock::time_point start;
  double duration = 0;
};

// The path's segments that hold media, oldest first.
std::vector<RecordedSpan> list_recordings(const PathSettings& settings, const std::string& name);

HttpAnswer answer_playback(const Config& config, const HttpRequest& request);

}  // namespace standin
