// The recording inventory: which files below the recordings directory count, their sizes,
// and how many seconds of video the MP4 ones hold.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace xelvo {

// The one stream path whose recordings the system keeps.
inline constexpr const char* kStreamPath = "dozuzuz";

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

struct Recording {
  std::filesystem::path path;  // the recordings directory joined with every name below it
  FileTime modified;
  std::uint64_t size = 0;
};

// <output directory>/dozuzuz.
std::filesystem::path recordings_directory_of(const std::filesystem::path& output_directory);

// Every regular file at any depth, in the order the directories list them, depth first.
// Links are neither followed nor counted (except `directory` itself); other kinds are
// skipped. The error is the first operating-system error met, as os_error_text.
std::expected<std::vector<Recording>, std::string> collect_recordings(
    const std::filesystem::path& directory);

// Whether the path's metadata can be read, following a link.
bool recordings_exist(const std::filesystem::path& directory);

// The extension after the last dot, compared without ASCII case; a name whose only dot is
// its first character, and "..", have none.
bool has_mp4_extension(std::string_view file_name);

// Seconds (> 0) of one MP4 file, or the sentence saying why there are none.
std::expected<double, std::string> recording_duration(const std::filesystem::path& path);

struct RecordingsMeasure {
  std::uint64_t used_bytes = 0;
  double recorded_seconds = 0.0;
};

// All recordings' bytes and the MP4 recordings' seconds; a missing directory is empty.
std::expected<RecordingsMeasure, std::string> measure_recordings(
    const std::filesystem::path& directory);

}  // namespace xelvo
