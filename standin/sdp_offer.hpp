// What a WHIP or WHEP offer asks for, read from its SDP, and the video and audio codecs the
// stand-in answers with.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

struct OfferedCodec {
  int payload = 0;
  // Upper case, as in "H264", "VP8".
  std::string encoding;
  std::string fmtp;
};

struct OfferedMedia {
  std::string kind;  // "video", "audio", ...
  // "sendrecv", "sendonly", "recvonly" or "inactive".
  std::string direction;
  std::vector<OfferedCodec> codecs;
};

struct Offer {
  std::vector<OfferedMedia> media;
};

// The offer's media sections, or why it is not an SDP offer the stand-in can answer.
std::expected<Offer, std::string> read_offer(std::string_view sdp);

enum class VideoCodec { h264, h265, vp8 };

// The codec a publisher's video is received in: H.264 when offered, else H.265 (both recorded
// and passed on as they are), else VP8 (transcoded to H.264); nothing when the offer sends no
// usable video.
std::optional<VideoCodec> choose_publish_codec(const Offer& offer);

// The H.264 payload type to send to a reader: one in packetization mode 1, preferring the
// constrained baseline profile that browsers encode; nothing when the reader cannot
// receive H.264 video.
std::optional<int> choose_read_payload(const Offer& offer);

// The H.265 payload type to send to a reader of an H.265 path; nothing when the reader
// cannot receive H.265 video.
std::optional<int> choose_read_h265_payload(const Offer& offer);

// Whether the publisher sends Opus audio, the one audio codec that is recorded and passed on;
// audio in another codec is left out and the video alone is kept.
bool publishes_opus(const Offer& offer);

// The Opus payload type to send a reader the path's audio in; nothing when the reader
// cannot receive Opus audio.
std::optional<int> choose_read_audio_payload(const Offer& offer);

// The position among the offer's sections of its first section of `kind` ("video",
// "audio"): where webrtcbin is to send that media.
std::optional<std::size_t> section_index(const Offer& offer, std::string_view kind);

}  // namespace standin
