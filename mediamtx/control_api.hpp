// The live status of the stream path, asked of MediaMTX's control API over one raw TCP
// exchange on 127.0.0.1 (no HTTP library: the request is fixed and the answer is small).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "app/core/process_state.hpp"
#include "common/json.hpp"

namespace xelvo {

struct MediaStatus {
  bool available = false;
  bool receiving = false;
  std::uint64_t liveViewerCount = 0;

  bool operator==(const MediaStatus&) const = default;
};

// {"available": ..., "receiving": ..., "liveViewerCount": ...}
Json to_json(const MediaStatus& status);

// The control API's answer for the path: `online` required, `readers` optional (only its
// length counts), other members ignored, a repeated `online` or `readers` refused.
struct MediaPathStatus {
  bool online = false;
  std::uint64_t reader_count = 0;
};
std::expected<MediaPathStatus, std::string> decode_media_path_status(std::string_view body);

// GET /v3/paths/get/dozuzuz with `authorization` sent verbatim; 2-second connect and
// receive timeouts. 404 means running without a publisher; 200 carries the path status.
std::expected<MediaStatus, std::string> query_control_api(std::uint16_t port,
                                                          std::string_view authorization);

// Not running: all false and no network use. Running: query_control_api on the control
// API port of the settings in force. No slot lock is held during the exchange.
std::expected<MediaStatus, std::string> media_status(ProcessState& state,
                                                     std::string_view authorization);

}  // namespace xelvo
