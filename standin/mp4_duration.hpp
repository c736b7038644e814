// Seconds of media in an MP4 file, from its metadata boxes (ISO/IEC 14496-12), for listing
// recordings. A file cut short (a segment still being written, or left by a kill) yields
// the duration of its complete fragments.
#pragma once

#include <filesystem>
#include <optional>

namespace standin {

// The movie header's duration when it is not zero, else the longest track's sum of
// fragment sample durations; nothing when the file cannot be read or holds no duration.
std::optional<double> mp4_duration_seconds(const std::filesystem::path& file);

}  // namespace standin
