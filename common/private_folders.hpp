// Creating the folders that hold the user's recordings, the user's alone.
#pragma once

#include <expected>
#include <filesystem>

namespace xelvo {

// Like `mkdir -p`, except that every folder it makes is private (0700): the recordings in
// them are no business of the computer's other users. Folders that exist already are left
// as the user made them. The error is the errno of the call that failed.
std::expected<void, int> create_private_folders(const std::filesystem::path& folder);

}  // namespace xelvo
