// Reads a fragmented MP4 recording (ISO/IEC 14496-12: ftyp, moov, then moof + mdat pairs) as
// its tracks and, one movie fragment at a time, the samples each fragment holds and where
// their bytes lie; the media data itself is never read. Every size, count and offset in the
// file is checked against the bytes that remain before it is used.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

class BoxView;

struct Mp4Track {
  std::uint32_t id = 0;
  std::uint32_t timescale = 0;
  // The handler type: "vide", "soun", ...
  std::string handler;
  // Whole boxes copied into a served file as they are: the handler reference, the media
  // information header (vmhd, smhd, ...) and the sample descriptions.
  std::string hdlr_box;
  std::string media_header_box;
  std::string stsd_box;
  // The sample descriptions as a decoder needs them: the stsd box less its bit rate boxes.
  // Two files of one stream may differ only there, so it tells whether one decoder set-up
  // plays both.
  std::string decoder_setup;
  // The track header's presentation size, 16.16 fixed point.
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct Mp4Sample {
  // In the track's timescale, on the movie's timeline: as the file gives it, after the
  // empty edit a track that starts later than the movie begins with.
  std::uint64_t decode_time = 0;
  std::int32_t composition_offset = 0;
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  // Where the sample's bytes start in the file.
  std::uint64_t offset = 0;
  bool sync = false;
};

// One movie fragment: per track of the movie (in its order), that track's samples.
using Mp4Fragment = std::vector<std::vector<Mp4Sample>>;

class RecordedMp4 {
 public:
  // Reads the file's header boxes; fails on a file that is not a fragmented MP4.
  static std::expected<RecordedMp4, std::string> open(const std::filesystem::path& file);

  const std::vector<Mp4Track>& tracks() const { return tracks_; }

  // The next complete movie fragment whose samples all lie within the file; nothing at the
  // end of the file or at a fragment cut short (a segment still being written); an error
  // for a fragment that cannot be part of this movie.
  std::expected<std::optional<Mp4Fragment>, std::string> next_fragment();

 private:
  struct TrackDefaults {
    std::uint32_t duration = 0;
    std::uint32_t size = 0;
    std::uint32_t flags = 0;
  };

  struct TrafState {
    std::size_t index = 0;
    TrackDefaults defaults;
    std::uint64_t base = 0;
    // Where the next run's data starts when it gives no offset.
    std::uint64_t data_end = 0;
    std::uint64_t decode_time = 0;
  };

  struct BoxHeader {
    std::string type;
    std::uint64_t size = 0;
    std::uint64_t header_size = 0;
  };

  // The header of the complete box at `at`; nothing at the end of the file or for a box cut
  // short.
  std::optional<BoxHeader> box_header_at(std::uint64_t at);
  std::optional<std::string> read_box_at(std::uint64_t at, std::uint64_t size,
                                         std::uint64_t header_size);
  std::expected<void, std::string> read_moov(const std::string& payload);
  std::expected<void, std::string> read_traf(std::string_view traf, std::uint64_t moof_start,
                                             std::uint64_t& next_data_offset,
                                             Mp4Fragment& fragment);
  std::expected<TrafState, std::string> read_tfhd(BoxView& view, std::uint32_t flags,
                                                  std::uint64_t moof_start,
                                                  std::uint64_t next_data_offset);
  std::expected<void, std::string> read_trun(BoxView& view, std::uint64_t version,
                                             std::uint32_t flags, TrafState& state,
                                             std::vector<Mp4Sample>& samples);

  std::ifstream in_;
  std::uint64_t file_size_ = 0;
  std::uint64_t at_ = 0;
  std::vector<Mp4Track> tracks_;
  std::vector<TrackDefaults> defaults_;
  // Per track, where decoding continues when a fragment gives no decode time.
  std::vector<std::uint64_t> next_decode_time_;
  // Per track, in its timescale, how long after the movie's start its media begins.
  std::vector<std::uint64_t> delays_;
};

}  // namespace standin
