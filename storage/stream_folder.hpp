// Opening the stream's recordings folder for a listing or a deletion. Whoever can write the
// output folder could put a link there in its place, and retention would then delete what
// the link leads to, oldest first; only a link of the user's own to a folder of the user's
// own is followed.
#pragma once

#include <expected>
#include <filesystem>
#include <string>

#include "common/unique_fd.hpp"

namespace xelvo {

// The folder itself, or the folder a link leads to when both the link and that folder
// belong to this user. An errno otherwise; EPERM for a link that is refused.
std::expected<UniqueFd, int> open_stream_folder(const std::filesystem::path& folder);

// The sentence for open_stream_folder's errno: a refused link is named as such.
std::string stream_folder_error(const std::filesystem::path& folder, int error);

}  // namespace xelvo
