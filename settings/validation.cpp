#include "settings/validation.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>
#include <vector>

#include "common/errors.hpp"
#include "settings/rules.hpp"

namespace xelvo {

namespace {

// Like `mkdir -p`, except that every folder it makes is private (0700): they hold the
// user's recordings, which other users of the computer have no business reading. Folders
// that exist already are left as the user made them.
std::expected<void, std::string> create_directory_tree(const std::filesystem::path& directory) {
  std::vector<std::filesystem::path> missing;
  for (std::filesystem::path at = directory;; at = at.parent_path()) {
    struct stat info;
    if (::stat(at.c_str(), &info) == 0) {
      if (!S_ISDIR(info.st_mode)) return std::unexpected(os_error_text(ENOTDIR));
      break;
    }
    if (errno != ENOENT) return std::unexpected(last_os_error());
    missing.push_back(at);
    if (at == at.parent_path()) break;
  }
  for (auto folder = missing.rbegin(); folder != missing.rend(); ++folder) {
    if (::mkdir(folder->c_str(), 0700) != 0 && errno != EEXIST) {
      return std::unexpected(last_os_error());
    }
  }
  return {};
}

}  // namespace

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
  if (auto created = create_directory_tree(*directory); !created) {
    return std::unexpected("Could not create output directory: " + created.error());
  }
  if (auto private_folder = check_output_directory_is_private(*directory); !private_folder) {
    return std::unexpected(private_folder.error());
  }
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
  const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath(directory.c_str(), nullptr),
                                                             &std::free);
  if (!resolved) return {};
  struct stat info;
  if (::stat(resolved.get(), &info) != 0) return {};
  const bool others_write = (info.st_mode & (S_IWGRP | S_IWOTH)) != 0;
  if (info.st_uid != ::geteuid() || (others_write && (info.st_mode & S_ISVTX) == 0)) {
    return std::unexpected("Recordings directory is writable by other users: " +
                           display_path(resolved.get()));
  }
  return {};
}

}  // namespace xelvo
