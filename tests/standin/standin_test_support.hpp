// Helpers for the stand-in's unit tests: a configuration made from our template the way the
// control panel edits it, and real fragmented MP4 files made by GStreamer's muxer.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "standin/http_types.hpp"

namespace standin {

struct GeneratedOptions {
  unsigned api_port = 10097;
  std::string playback_port = "9996";
  std::string webrtc_port = "8889";
  std::string output_dir = "/tmp/recordings";
  std::string segment = "1h";
  std::pair<std::string, std::string> publisher{"extension", "extension-password"};
  std::pair<std::string, std::string> reader{"web", "web-password"};
};

// Our template with the control panel's text edits applied.
std::string generated_config(const GeneratedOptions& options);

// Writes an H.264 fragmented MP4 of `frames` frames at 30 per second (one fragment per
// second, a keyframe every 30 frames) to `file`, `width` pixels wide, with GStreamer's
// muxer: the layout of the stand-in's own recordings, from another writer.
void write_fragmented_mp4(const std::filesystem::path& file, int frames, int width = 160);

// Writes `average` and `maximum` bits per second into the first bit rate box (btrt) of the
// file, in place.
void set_bit_rate_box(const std::filesystem::path& file, std::uint32_t average,
                      std::uint32_t maximum = 3'000'000);

// The payload of the first box at `path` within MP4 `bytes` (types separated by '/'),
// searched depth first; empty when there is none.
std::string_view find_path(std::string_view bytes, std::string_view path);

// The answer as a client gets it: a pending one worked out, a streamed body made whole (as
// parts).
HttpAnswer settle(HttpAnswer answer);

// The body that the parts of an answer make, files read.
std::string assemble(const std::vector<BodyPart>& parts);

// A fresh empty directory below the test temporary directory, removed by the caller.
std::filesystem::path make_temp_dir(const std::string& name);

}  // namespace standin
