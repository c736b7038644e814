#include "settings/validation.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "common/errors.hpp"
#include "settings/rules.hpp"

namespace xelvo {

namespace {

// Like `mkdir -p` with mode 0777 before the umask; an existing directory is fine.
std::expected<void, std::string> create_directory_tree(const std::filesystem::path& directory) {
  std::error_code error;
  std::filesystem::create_directories(directory, error);
  if (error) return std::unexpected(os_error_text(error));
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

}  // namespace xelvo
