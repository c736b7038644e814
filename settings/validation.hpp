// The validation sequences, in the order the user observes: the first failing check wins.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "settings/server_settings.hpp"

namespace xelvo {

// What start_server knows after the checks that need neither the template nor the keys.
struct ValidatedServerSettings {
  std::uint64_t retention_limit_bytes;
  std::string segment_duration;  // one of the five accepted texts
  std::uint16_t control_api_port;
  std::string webrtc_port_text;            // as sent: digits with at most a leading "+"
  std::string playback_port_text;          // as sent
  std::filesystem::path output_directory;  // resolved and created
};

// start_server's storage limit, segment duration, control API, WebRTC and playback ports
// (with their conflicts), then the output directory, which is created with its parents
// (0700 for each folder it makes). The directory stays even when a later step fails. The template
// edits and the two keys come after this, in build_mediamtx_config.
std::expected<ValidatedServerSettings, std::string> validate_server_settings(
    const ServerSettings& settings);

struct ValidatedStorageSettings {
  std::uint64_t limit_bytes;
  std::filesystem::path output_directory;  // resolved, not created
};

// The storage limit first, then the output directory; nothing is created.
std::expected<ValidatedStorageSettings, std::string> validate_storage_settings(
    const StorageSettings& settings);

// Whoever can write the output folder can plant a link where retention deletes, so, as
// OpenSSH's StrictModes does, the folder (links resolved) must be the user's and must not
// be writable by group or others unless it has the sticky bit. A folder that does not
// exist yet has nothing to check. Fails with "Recordings directory is writable by other
// users: <path>".
std::expected<void, std::string> check_output_directory_is_private(
    const std::filesystem::path& directory);

}  // namespace xelvo
