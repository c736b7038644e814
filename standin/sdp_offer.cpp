/*
 * Turns SDP text into plain Offer values and picks from them the codec or payload type to answer
 * with. read_offer() does all the GStreamer parsing and copies what it needs; the other functions
 * work on the resulting Offer alone and keep no state. The choosers look only at the first section
 * of a kind and first rule out directions in which no media could flow the way they need. Payload
 * order within a section is the order of its m= line.
 */
#include "standin/sdp_offer.hpp"

#include <gst/sdp/sdp.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace standin {
namespace {

// The cast to unsigned char is needed because toupper is undefined for negative char values, which
// non-ASCII bytes in an offer can give.
std::string upper(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// The pointer leads into `offer` and is valid only while its media vector is left unchanged. Later
// sections of the same kind are never considered.
const OfferedMedia* first_of(const Offer& offer, std::string_view kind) {
  for (const auto& media : offer.media) {
    if (media.kind == kind) return &media;
  }
  return nullptr;
}

// The Opus payload type of the first audio section, when that section carries media the way
// `unwanted` (the direction that leaves nothing to exchange) does not.
std::optional<int> opus_payload(const Offer& offer, std::string_view unwanted) {
  const OfferedMedia* audio = first_of(offer, "audio");
  if (audio == nullptr || audio->direction == unwanted || audio->direction == "inactive") {
    return std::nullopt;
  }
  for (const auto& codec : audio->codecs) {
    // The comparison relies on read_offer() having put encoding names in upper case.
    if (codec.encoding == "OPUS") return codec.payload;
  }
  return std::nullopt;
}

// A plain substring search in the lowered fmtp, so `item` must itself be in lower case to match.
bool fmtp_has(const std::string& fmtp, const std::string& item) {
  return lower(fmtp).find(item) != std::string::npos;
}

}  // namespace

std::expected<Offer, std::string> read_offer(std::string_view sdp) {
  GstSDPMessage* message = nullptr;
  gst_sdp_message_new(&message);
  const auto parsed = gst_sdp_message_parse_buffer(reinterpret_cast<const guint8*>(sdp.data()),
                                                   static_cast<guint>(sdp.size()), message);
  Offer offer;
  // Each exit from here on must free the message, since GStreamer's C structure has no owner that
  // does it.
  if (parsed != GST_SDP_OK || !std::string_view(sdp).starts_with("v=0") ||
      gst_sdp_message_medias_len(message) == 0) {
    gst_sdp_message_free(message);
    return std::unexpected("the offer is not an SDP session description with media");
  }
  for (guint m = 0; m < gst_sdp_message_medias_len(message); ++m) {
    const GstSDPMedia* section = gst_sdp_message_get_media(message, m);
    OfferedMedia media;
    media.kind = gst_sdp_media_get_media(section) ? gst_sdp_media_get_media(section) : "";
    // SDP's default when a section carries no direction attribute of its own.
    media.direction = "sendrecv";
    for (const char* direction : {"sendrecv", "sendonly", "recvonly", "inactive"}) {
      if (gst_sdp_media_get_attribute_val(section, direction) != nullptr)
        media.direction = direction;
    }
    // The codecs come from the m= line first, which fixes their order; the attributes below only
    // fill them in. An rtpmap or fmtp for a payload type that the m= line does not list finds no
    // codec and is dropped.
    for (guint f = 0; f < gst_sdp_media_formats_len(section); ++f) {
      OfferedCodec codec;
      codec.payload = std::atoi(gst_sdp_media_get_format(section, f));
      media.codecs.push_back(codec);
    }
    for (guint a = 0; a < gst_sdp_media_attributes_len(section); ++a) {
      const GstSDPAttribute* attribute = gst_sdp_media_get_attribute(section, a);
      // A std::string cannot be built from a null pointer.
      if (attribute->value == nullptr) continue;
      const std::string key = attribute->key;
      const std::string value = attribute->value;
      if (key != "rtpmap" && key != "fmtp") continue;
      const int payload = std::atoi(value.c_str());
      const auto space = value.find(' ');
      if (space == std::string::npos) continue;
      for (auto& codec : media.codecs) {
        if (codec.payload != payload) continue;
        if (key == "rtpmap") {
          // For "96 H264/90000" the space is at 2 and the slash at 7, so four characters from 3
          // give "H264". Without a slash the count is huge and substr stops at the end of the
          // text.
          codec.encoding = upper(value.substr(space + 1, value.find('/', space) - space - 1));
        } else {
          codec.fmtp = value.substr(space + 1);
        }
      }
    }
    offer.media.push_back(std::move(media));
  }
  // Everything kept in `offer` was copied into std::string, so nothing points into the message any
  // more.
  gst_sdp_message_free(message);
  return offer;
}

// The order of the tests below decides, not the order of the offer: a section that lists VP8
// before H264 still gives H.264.
std::optional<VideoCodec> choose_publish_codec(const Offer& offer) {
  const OfferedMedia* video = first_of(offer, "video");
  if (video == nullptr || video->direction == "recvonly" || video->direction == "inactive") {
    return std::nullopt;
  }
  const auto offered = [&](const char* encoding) {
    return std::any_of(video->codecs.begin(), video->codecs.end(),
                       [&](const OfferedCodec& codec) { return codec.encoding == encoding; });
  };
  if (offered("H264")) return VideoCodec::h264;
  if (offered("H265")) return VideoCodec::h265;
  if (offered("VP8")) return VideoCodec::vp8;
  return std::nullopt;
}

std::optional<int> choose_read_payload(const Offer& offer) {
  const OfferedMedia* video = first_of(offer, "video");
  if (video == nullptr || video->direction == "sendonly" || video->direction == "inactive") {
    return std::nullopt;
  }
  // Holds the first H.264 payload in packetization mode 1 in case no baseline one follows. With
  // 102 at profile 42001f and 108 at 42e01f, both in mode 1, the result is 108; with 102 alone it
  // is 102.
  std::optional<int> fallback;
  for (const auto& codec : video->codecs) {
    if (codec.encoding != "H264" || !fmtp_has(codec.fmtp, "packetization-mode=1")) continue;
    if (fmtp_has(codec.fmtp, "profile-level-id=42e0")) return codec.payload;
    if (!fallback) fallback = codec.payload;
  }
  return fallback;
}

std::optional<int> choose_read_h265_payload(const Offer& offer) {
  const OfferedMedia* video = first_of(offer, "video");
  if (video == nullptr || video->direction == "sendonly" || video->direction == "inactive") {
    return std::nullopt;
  }
  for (const auto& codec : video->codecs) {
    if (codec.encoding == "H265") return codec.payload;
  }
  return std::nullopt;
}

// A client that only receives has no audio to publish, hence "recvonly" is the direction to rule
// out; for a reader below it is "sendonly".
bool publishes_opus(const Offer& offer) {
  return opus_payload(offer, "recvonly").has_value();
}

std::optional<int> choose_read_audio_payload(const Offer& offer) {
  return opus_payload(offer, "sendonly");
}

// Counts sections of all kinds, so in an offer of audio, application and video the video is at 2.
// It finds the same section that first_of() returns.
std::optional<std::size_t> section_index(const Offer& offer, std::string_view kind) {
  for (std::size_t i = 0; i < offer.media.size(); ++i) {
    if (offer.media[i].kind == kind) return i;
  }
  return std::nullopt;
}

}  // namespace standin
