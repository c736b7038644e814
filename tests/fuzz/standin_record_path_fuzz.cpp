// libFuzzer target for the stand-in's record path: expanding a pattern for a path name and a
// time, the way back from file names to times, and the RFC 3339 times of the playback
// server. The input is "<pattern>\0<path name>\0<time text>".
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

#include "standin/config.hpp"
#include "standin/record_path.hpp"

namespace {

// One small folder of segment files for the whole run (in TMPDIR, which the run script
// empties), so that the search walks something real and nothing outside it.
const std::filesystem::path& segment_folder() {
  static const std::filesystem::path folder = [] {
    const auto dir = std::filesystem::temp_directory_path() /
                     ("standin-record-path-fuzz-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir / "cam" / "2026");
    for (const char* name :
         {"cam/2026-05-02_13-40-14-071234.mp4", "cam/2026-05-02_14-40-14-000001.mp4",
          "cam/2026/05-02.mp4", "cam/9999-99-99_99-99-99-999999.mp4", "cam/notes.txt"}) {
      if (FILE* file = std::fopen((dir / name).c_str(), "w")) std::fclose(file);
    }
    return dir;
  }();
  return folder;
}

std::string_view next_field(std::string_view& rest) {
  const auto end = rest.find('\0');
  const std::string_view field = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  return field;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  const std::string_view pattern = next_field(rest);
  const std::string_view path_name = next_field(rest);
  const std::string_view time_text = rest;

  const auto time = standin::parse_rfc3339(time_text);
  // Every time read is written back as a text that reads as the same time.
  if (time && standin::parse_rfc3339(standin::format_rfc3339(*time)) != time) __builtin_trap();
  const auto when = time.value_or(std::chrono::system_clock::time_point());
  const std::string expanded = standin::expand_record_path(pattern, path_name, when);
  if (pattern.find('%') == std::string_view::npos && expanded != pattern) __builtin_trap();

  // The search stays below the fixed part of the pattern: the fuzzed pattern is placed
  // inside the folder, as a configured one names a folder of recordings.
  if (!standin::is_valid_path_name(path_name) || pattern.find("..") != std::string_view::npos) {
    return 0;
  }
  const std::string folder = segment_folder().string();
  for (const auto& segment :
       standin::find_segment_files(folder + "/" + std::string(pattern), path_name)) {
    if (!segment.file.string().starts_with(folder + "/")) __builtin_trap();
  }
  return 0;
}
