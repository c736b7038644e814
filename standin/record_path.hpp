// Segment file names from the record path pattern, and back.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// The pattern with %path replaced by the path name and %Y %m %d %H %M %S by the local date
// and time of `time`, %f by its microseconds (six digits); ".mp4" is not appended.
std::string expand_record_path(std::string_view pattern, std::string_view path_name,
                               std::chrono::system_clock::time_point time);

struct SegmentFile {
  std::filesystem::path file;
  std::chrono::system_clock::time_point start;
};

// Every "<expanded pattern>.mp4" file of the path that exists now, oldest first.
std::vector<SegmentFile> find_segment_files(std::string_view pattern, std::string_view path_name);

// RFC 3339 with microseconds, in local time with its offset ("Z" for UTC).
std::string format_rfc3339(std::chrono::system_clock::time_point time);

// "2026-05-02T13:40:14.071234+02:00" or "...Z"; the fraction is optional.
std::optional<std::chrono::system_clock::time_point> parse_rfc3339(std::string_view text);

}  // namespace standin
