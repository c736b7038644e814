// The live status of the stream path, asked of MediaMTX's control API over one raw TCP
// exchange on 127.0.0.1 (no HTTP library: the request is fixed and the answer is small).
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/process_state.hpp"
#include "mediamtx/control_api_answer.hpp"

namespace xelvo {

// GET /v3/paths/get/dozuzuz with `authorization` sent verbatim; 2-second connect and
// receive timeouts. 404 means running without a publisher; 200 carries the path status.
// Nothing is sent unless the port's listening socket belongs to the child in `state`'s
// process slot.
std::expected<MediaStatus, std::string> query_control_api(ProcessState& state, std::uint16_t port,
                                                          std::string_view authorization);

// Not running: all false and no network use. Running: query_control_api on the control
// API port of the settings in force. No slot lock is held during the exchange.
std::expected<MediaStatus, std::string> media_status(ProcessState& state,
                                                     std::string_view authorization);

}  // namespace xelvo
