// MediaMTX's control API answer for the stream path, from raw bytes to the live status:
// the part of the exchange that reads outside input, kept apart from the socket so that it
// can be fuzzed on its own.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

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

// The whole answer as received: strict UTF-8, split at the first blank line, 404 means
// running without a publisher, 200 carries the path status, anything else is refused
// with its status line. A 200 body is framed as its head says: chunked (MediaMTX sends
// answers above 2 KiB that way), exactly Content-Length bytes, or all bytes to the close.
std::expected<MediaStatus, std::string> read_control_api_answer(std::string_view bytes);

}  // namespace xelvo
