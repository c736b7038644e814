/*
 * Runs the settings rules in a fixed order, stops at the first failure and passes its message on.
 * For server settings the checks on text alone come first and the output directory last, so a bad
 * number or a port conflict leaves no new folder behind. Storage settings go through the same
 * limit and path rules, but their directory is only resolved.
 */
#include "settings/validation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "common/private_folders.hpp"
#include "settings/rules.hpp"

namespace xelvo {

std::expected<ValidatedServerSettings, std::string> validate_server_settings(
    const ServerSettings& settings) {
  auto limit = parse_retention_limit(settings.retentionGigabytes);
  if (!limit) return std::unexpected(limit.error());
  auto segment = check_segment_duration(settings.recordSegmentDuration);
  if (!segment) return std::unexpected(segment.error());
  auto control = parse_control_api_port(settings.controlApiPort);
  if (!control) return std::unexpected(control.error());
  auto webrtc = parse_port("WHIP/WebRTC", settings.webrtcPort);
  if (!webrtc) return std::unexpected(webrtc.error());
  // The parsed numbers are compared, not the texts, so "+8080" and "8080" count as the same port.
  if (*webrtc == *control) {
    return std::unexpected("WHIP/WebRTC port conflicts with another MediaMTX listener");
  }
  auto playback = parse_port("playback", settings.playbackPort);
  if (!playback) return std::unexpected(playback.error());
  if (*playback == *webrtc || *playback == *control) {
    return std::unexpected("playback port conflicts with another MediaMTX listener");
  }
  auto directory = resolve_output_directory(settings.outputDirectory);
  if (!directory) return std::unexpected(directory.error());
  // Creation comes before the privacy check, which passes a folder that does not exist; in the
  // other order a new folder would go unexamined.
  if (auto created = create_private_folders(*directory); !created) {
    return std::unexpected("Could not create output directory: " + os_error_text(created.error()));
  }
  if (auto private_folder = check_output_directory_is_private(*directory); !private_folder) {
    return std::unexpected(private_folder.error());
  }
  // The WebRTC and playback numbers served only the checks above; those two ports go on as the
  // original texts, while the control API port goes on as a number.
  return ValidatedServerSettings{*limit,
                                 std::move(*segment),
                                 *control,
                                 settings.webrtcPort,
                                 settings.playbackPort,
                                 std::move(*directory)};
}

std::expected<ValidatedStorageSettings, std::string> validate_storage_settings(
    const StorageSettings& settings) {
  auto limit = parse_retention_limit(settings.retentionGigabytes);
  if (!limit) return std::unexpected(limit.error());
  auto directory = resolve_output_directory(settings.outputDirectory);
  if (!directory) return std::unexpected(directory.error());
  return ValidatedStorageSettings{*limit, std::move(*directory)};
}

std::expected<void, std::string> check_output_directory_is_private(
    const std::filesystem::path& directory) {
  // With a null buffer realpath allocates the result with malloc, so it is released with free.
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return {};
  struct stat info;
  if (::stat(resolved.get(), &info) != 0) return {};
  // For a folder of the current user, mode 0700 passes, 0775 fails and 1777 passes thanks to the
  // sticky bit. A folder of another user fails whatever its mode.
  const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (info.st_uid != ::geteuid() || (others_write && (info.st_mode & S_ISVTX) == 0)) {
    // The path shown is the resolved one, so for a link the message names the target folder.
    return std::unexpected("Recordings directory is writable by other users: " +
                           display_path(resolved.get()));
  }
  return {};
}

}  // namespace xelvo
