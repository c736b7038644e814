// Hand-built ISO BMFF box sequences for the reader's error and edge cases, and for the
// benchmark's synthetic segments. Field layouts follow ISO/IEC 14496-12.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace xelvo::testing::mp4 {

using Bytes = std::string;

// Most significant byte first: 512 (0x00000200) becomes 00 00 02 00. The shift goes 24, 16, 8, 0,
// and the cast to char keeps the low eight bits.
inline Bytes be32(std::uint32_t value) {
  Bytes out(4, '\0');
  for (int i = 0; i < 4; ++i)
    out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (24 - 8 * i));
  return out;
}

inline Bytes be64(std::uint64_t value) {
  return be32(static_cast<std::uint32_t>(value >> 32)) + be32(static_cast<std::uint32_t>(value));
}

// The declared size includes the 8 header bytes, so a 24-byte payload declares 32. It is a 32-bit
// field: boxes with a 64-bit size, a size of 0 or a false size have to be put together by hand.
inline Bytes box(std::string_view type, const Bytes& payload) {
  return be32(static_cast<std::uint32_t>(8 + payload.size())) + Bytes(type) + payload;
}

// Version and flags share one 32-bit word, the version in its top byte: version 1 with flags 3
// gives 0x01000003. Flags must stay within 24 bits or they would change the version.
inline Bytes full_box(std::string_view type, std::uint8_t version, std::uint32_t flags,
                      const Bytes& fields) {
  return box(type, be32((static_cast<std::uint32_t>(version) << 24) | flags) + fields);
}

inline Bytes ftyp() {
  return box("ftyp", "isom" + be32(512) + "isomiso2avc1mp41");
}

// 8.2.2: times, timescale, duration, then rate, volume, reserved, matrix, pre_defined and
// next_track_ID (80 bytes).
inline Bytes mvhd(std::uint32_t timescale, std::uint64_t duration, std::uint8_t version = 0) {
  // Version 0 keeps only the low 32 bits of `duration`; a larger value needs version 1, where the
  // times and the duration are 64 bits wide.
  const Bytes rest(80, '\0');
  if (version == 1)
    return full_box("mvhd", 1, 0, be64(1) + be64(2) + be32(timescale) + be64(duration) + rest);
  return full_box(
      "mvhd", 0, 0,
      be32(1) + be32(2) + be32(timescale) + be32(static_cast<std::uint32_t>(duration)) + rest);
}

inline Bytes tkhd(std::uint32_t track_id, std::uint8_t version = 0) {
  const Bytes rest(68, '\0');  // reserved, duration, layer, volume, matrix, width, height
  if (version == 1) return full_box("tkhd", 1, 3, be64(1) + be64(2) + be32(track_id) + rest);
  return full_box("tkhd", 0, 3, be32(1) + be32(2) + be32(track_id) + rest);
}

inline Bytes mdhd(std::uint32_t timescale, std::uint8_t version = 0) {
  if (version == 1)
    return full_box("mdhd", 1, 0, be64(1) + be64(2) + be32(timescale) + be64(0) + be32(0));
  return full_box("mdhd", 0, 0, be32(1) + be32(2) + be32(timescale) + be32(0) + be32(0));
}

// The one `version` goes to both the track header and the media header. The handler is "vide" for
// whatever track is built, so an audio track differs only in its identifier and timescale.
inline Bytes trak(std::uint32_t track_id, std::uint32_t timescale, std::uint8_t version = 0) {
  return box("trak",
             tkhd(track_id, version) +
                 box("mdia", mdhd(timescale, version) +
                                 full_box("hdlr", 0, 0, be32(0) + "vide" + Bytes(13, '\0'))));
}

inline Bytes trex(std::uint32_t track_id, std::uint32_t default_duration) {
  return full_box("trex", 0, 0,
                  be32(track_id) + be32(1) + be32(default_duration) + be32(0) + be32(0));
}

// Optional fields carry no tag: a reader finds them by the flags and a fixed order, base offset,
// description index, default duration. Each flag must be set together with its field, and the
// blocks below must keep this order.
inline Bytes tfhd(std::uint32_t track_id, std::optional<std::uint32_t> default_duration,
                  bool with_base_offset = false, bool with_description_index = false) {
  std::uint32_t flags = 0x020000;  // default-base-is-moof
  Bytes fields = be32(track_id);
  if (with_base_offset) {
    flags |= 0x000001;
    fields += be64(4096);
  }
  if (with_description_index) {
    flags |= 0x000002;
    fields += be32(7);
  }
  // With nullopt both flag and field are absent, which is different from a default of 0.
  if (default_duration) {
    flags |= 0x000008;
    fields += be32(*default_duration);
  }
  return full_box("tfhd", 0, flags, fields);
}

// A run of `count` samples; with `durations` it lists each sample's duration and size.
inline Bytes trun(std::uint32_t count, const std::vector<std::uint32_t>* durations = nullptr) {
  std::uint32_t flags = 0x000001;  // data-offset-present
  // `count` is written as given and not compared with the length of `durations`, so a caller
  // listing durations must pass a matching count.
  Bytes fields = be32(count) + be32(0);
  if (durations != nullptr) {
    flags |= 0x000100 | 0x000200;
    // Eight bytes per sample: its duration, then a size of 100.
    for (std::uint32_t duration : *durations) fields += be32(duration) + be32(100);
  }
  return full_box("trun", 0, flags, fields);
}

inline Bytes traf(const Bytes& children) {
  return box("traf", children);
}

// With empty `trafs` this is 24 bytes: 8 of header and 16 of mfhd.
inline Bytes moof(std::uint32_t sequence, const Bytes& trafs) {
  return box("moof", full_box("mfhd", 0, 0, be32(sequence)) + trafs);
}

}  // namespace xelvo::testing::mp4
