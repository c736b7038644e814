// The private folder the MediaMTX configuration file (both credentials) is written in, and
// the sweep that removes the files of runs that ended without deleting theirs.
#pragma once

#include <cstddef>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace xelvo {

// Entries read from one folder per sweep. A shared temporary folder holds a few hundred;
// other users can fill it with millions, and the sweep runs while a start waits, so it
// stops here and leaves the rest to a later start.
inline constexpr std::size_t kSweepEntryLimit = 4096;

// The file's name is this, our process id in decimal, and ".yml".
inline constexpr std::string_view kConfigFilePrefix = "olvane-mediamtx-";
inline constexpr std::string_view kConfigFileSuffix = ".yml";

// Our folder under XDG_RUNTIME_DIR, named after the application.
inline constexpr std::string_view kConfigFolderName = "io.xelvo.MediaServer";
// Without XDG_RUNTIME_DIR, mkdtemp makes a folder of this name plus six random characters
// in TMPDIR (or /tmp).
inline constexpr std::string_view kTemporaryConfigFolderPrefix = "xelvo-media-server-";

// "$XDG_RUNTIME_DIR/io.xelvo.MediaServer", created 0700 when missing; without an absolute
// XDG_RUNTIME_DIR, a fresh mkdtemp folder, kept while this process lives and it stays ours.
// A folder that is a link, not a folder, another user's or open to group or others is
// refused: "Could not write MediaMTX configuration: <path> <reason>".
std::expected<std::filesystem::path, std::string> mediamtx_config_folder();

// "olvane-mediamtx-<our process id>.yml" in the folder above, made ready first.
std::expected<std::filesystem::path, std::string> mediamtx_config_path();

// Removes every "olvane-mediamtx-<pid>.yml" whose process no longer runs, from our folder
// under XDG_RUNTIME_DIR and from this user's private temporary folders of the form above,
// then those temporary folders that are left empty. Links and other users' folders are
// never entered; anything that cannot be removed stays for a later sweep.
void remove_stale_mediamtx_configs();

// Deletes a configuration file, and its temporary folder with it once that is empty.
void remove_mediamtx_config(const std::filesystem::path& path);

}  // namespace xelvo
