// Writes one recorded segment as a fragmented MP4 file (ISO/IEC 14496-12), one movie
// fragment at a time. The file appears under its name only together with its first
// fragment, never as a header alone; it grows by whole fragments, and its headers get the
// segment's durations when it closes. A process killed meanwhile leaves it readable up to
// its last complete fragment.
//
// The tracks of a live stream rarely start together. Each track's media time starts at its
// own first sample, and a track that starts after the segment does waits for that long in
// an empty edit, as progressive muxers write it: readers that take a fragmented track's
// first decode time for its start and add its end to it (FFmpeg among them) would
// otherwise count the wait twice and see a longer file than the movie header says.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/recorded_mp4.hpp"

namespace standin {

struct SegmentSample {
  // In the track's timescale, from the segment's start (the earliest track's first sample).
  std::uint64_t decode_time = 0;
  std::uint32_t duration = 0;
  std::int32_t composition_offset = 0;
  bool sync = false;
  std::string data;
};

// Per track of the segment, in its order, the samples of one fragment.
using SegmentFragment = std::vector<std::vector<SegmentSample>>;

class SegmentWriter {
 public:
  // Nothing is written until the first fragment.
  SegmentWriter(std::filesystem::path path, std::vector<Mp4Track> tracks);
  // Closes the file as close() does.
  ~SegmentWriter();
  SegmentWriter(const SegmentWriter&) = delete;
  SegmentWriter& operator=(const SegmentWriter&) = delete;

  // Writes one fragment; the first one creates the file, header included.
  std::expected<void, std::string> append(const SegmentFragment& fragment);

  // Writes the durations into the headers and closes the file.
  std::expected<void, std::string> close();

  bool on_disk() const { return fd_ >= 0; }
  const std::filesystem::path& path() const { return path_; }
  const std::vector<Mp4Track>& tracks() const { return tracks_; }
  // Where track `t`'s last written sample ends, in its timescale from the segment's start.
  std::uint64_t track_end(std::size_t t) const { return track_ends_[t]; }

 private:
  // The header keeps one size from the first fragment to the close, so that it can be
  // written again in place: room for every track's edit list is kept whether or not the
  // track has one yet. Durations are 0 until `closing`: a reader of a segment still being
  // written measures its fragments.
  std::string header(bool closing) const;
  // Takes the ends of a fragment that is now in the file.
  std::expected<void, std::string> note_ends(const SegmentFragment& fragment);

  std::filesystem::path path_;
  std::vector<Mp4Track> tracks_;
  // Per track, in its timescale from the segment's start: where its first sample starts,
  // once known, and where its last written sample ends.
  std::vector<std::optional<std::uint64_t>> track_starts_;
  std::vector<std::uint64_t> track_ends_;
  std::uint32_t sequence_ = 0;
  int fd_ = -1;
};

// The description of an H.264 track: `avc_config` is the decoder configuration record
// (avcC), the size is in pixels.
Mp4Track h264_track(std::string_view avc_config, std::uint32_t width, std::uint32_t height);

// The description of an H.265 track: `hevc_config` is the decoder configuration record (hvcC).
Mp4Track h265_track(std::string_view hevc_config, std::uint32_t width, std::uint32_t height);

// The description of an Opus track at 48 kHz. `mapping` is what follows the channel mapping
// family in the Opus header: empty for family 0, else the stream and coupled counts and the
// channel mapping.
struct OpusSetup {
  std::uint8_t channels = 2;
  std::uint16_t pre_skip = 0;
  std::uint32_t input_rate = 48000;
  std::int16_t output_gain = 0;
  std::uint8_t mapping_family = 0;
  std::string mapping;
};
Mp4Track opus_track(const OpusSetup& setup);

// The Opus set-up an identification header ("OpusHead", RFC 7845 5.1) gives; nothing for a
// header that is not one.
std::optional<OpusSetup> parse_opus_head(std::string_view head);

}  // namespace standin
