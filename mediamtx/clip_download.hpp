// A clip of the stream path's recordings cut by the media server's playback server (its
// /get in the one-file MP4 form) and written, as it arrives, to an open file.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include "core/process_state.hpp"

namespace xelvo {

// No byte for this long: the server is gone or stuck. It measures the recordings before it
// answers, which for days of segments takes some seconds, so the wait is generous.
inline constexpr int kClipIdleMilliseconds = 60'000;
// The cut holds no more media than the recordings it comes from; this covers what a
// different arrangement of the same samples adds (the sample tables of one whole file).
inline constexpr std::uint64_t kClipHeadroomBytes = 16 * 1024 * 1024;

struct ClipRequest {
  std::uint16_t port = 0;     // the playback server's
  std::string authorization;  // the web key, sent as the Authorization header
  std::int64_t start_us = 0;  // microseconds since the epoch
  std::int64_t duration_us = 0;
  // The most bytes a right answer can have; a peer that sends more is refused.
  std::uint64_t max_bytes = 0;
};

// How far a download is: bytes written, and the length the server announced, if it did.
using ClipProgress = std::function<void(std::uint64_t bytes, std::optional<std::uint64_t> total)>;

// The exact request line and head sent for `request`.
std::string clip_request_text(const ClipRequest& request);

// Asks only once the playback port is found to be held by the child in `state`'s process
// slot (the key goes nowhere else), then writes the body to `out_fd`. Ends early, with
// "The export was cancelled.", once `cancelled` is set. Errors are whole sentences.
std::expected<void, std::string> download_clip(ProcessState& state, const ClipRequest& request,
                                               int out_fd, const std::atomic<bool>& cancelled,
                                               const ClipProgress& progress);

}  // namespace xelvo
