// The recording inventory: which files below the recordings directory count, their sizes,
// and how many seconds of video the MP4 ones hold.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xelvo {

// The one stream path the recorder publishes to, the site reads from and whose recordings
// the system keeps. Defined once: two inline variables of one name but different types in
// two headers were merged by the linker into one, read as the other type.
inline constexpr std::string_view kStreamPath = "dozuzuz";

struct FileTime {
  std::int64_t seconds = 0;
  std::int64_t nanoseconds = 0;
  auto operator<=>(const FileTime&) const = default;
};

// What tells one content of a file from another without reading it: a write, a truncation,
// a rename over it and a restored modification time each change at least one field (the
// change time cannot be set back), as long as they do not fall in the same timestamp tick.
struct FileIdentity {
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
  FileTime modified;  // as the file system reports it, out-of-range nanoseconds included
  FileTime changed;
  bool operator==(const FileIdentity&) const = default;
};

FileIdentity file_identity_of(const struct stat& status);

struct Recording {
  std::filesystem::path path;  // the recordings directory joined with every name below it
  FileTime modified;
  std::uint64_t size = 0;
  FileIdentity identity;  // from the same metadata as `modified` and `size`
};

// <output directory>/dozuzuz.
std::filesystem::path recordings_directory_of(const std::filesystem::path& output_directory);

// Every regular file at any depth, in the order the directories list them, depth first.
// Links are neither followed nor counted, except `directory` itself when it is a link of
// the user's own to a folder of the user's own (open_stream_folder); other kinds are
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

// recording_duration's answer, and the identity of the content it describes: set only when
// the open file's metadata was the same before and after reading it, and the answer follows
// from the content alone (not from a failed open, metadata or read call).
struct RecordingMeasurement {
  std::expected<double, std::string> seconds;
  std::optional<FileIdentity> stable_identity;
};
RecordingMeasurement measure_recording(const std::filesystem::path& path);

struct RecordingsMeasure {
  std::uint64_t used_bytes = 0;
  double recorded_seconds = 0.0;
};

// The recordings as measure_recordings sees them: none when the directory does not exist,
// else collect_recordings with its error as "Could not inspect recordings: <error>".
std::expected<std::vector<Recording>, std::string> list_recordings(
    const std::filesystem::path& directory);

// All recordings' bytes and the MP4 recordings' seconds, each from `duration_of`, in listing
// order; the first failing measurement is the answer.
using DurationOf = std::function<std::expected<double, std::string>(const Recording&)>;
std::expected<RecordingsMeasure, std::string> measure_listing(
    const std::vector<Recording>& recordings, const DurationOf& duration_of);

// All recordings' bytes and the MP4 recordings' seconds, every file read afresh; a missing
// directory is empty. duration_memo.hpp has the same answer at the cost of a listing.
std::expected<RecordingsMeasure, std::string> measure_recordings(
    const std::filesystem::path& directory);

}  // namespace xelvo
