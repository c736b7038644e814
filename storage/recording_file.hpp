// One recording segment opened by the name the recordings list gave it, inside one directory:
// the page names recordings, it never hands over a path.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace xelvo {

// A file name is one path component (NAME_MAX on Linux); a longer argument is no name.
inline constexpr std::size_t kMaxRecordingNameBytes = 255;

// Whether `name` could be a segment's name: one MP4 file name, no directory part.
bool is_recording_name(std::string_view name);

// The segment `name` directly inside `directory`, opened read-only without following a link
// (a link named like a segment is refused), and only when it is a regular file.
std::expected<UniqueFd, std::string> open_recording_file(const std::filesystem::path& directory,
                                                         std::string_view name);

}  // namespace xelvo
