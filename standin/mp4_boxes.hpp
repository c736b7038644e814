// Writing the boxes of an MP4 file (ISO/IEC 14496-12) into memory: the building blocks that
// both the recorder's segment files and the playback server's served files are made of.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "standin/recorded_mp4.hpp"

namespace standin {

// Movie-level times (durations and edits) are in milliseconds.
constexpr std::uint32_t kMovieTimescale = 1000;

// Boxes appended to one buffer; a box's size is filled in when it is closed.
class Boxes {
 public:
  std::size_t open(std::string_view type) {
    const std::size_t at = out.size();
    u32(0);
    out.append(type);
    return at;
  }
  std::size_t open_full(std::string_view type, std::uint8_t version, std::uint32_t flags) {
    const std::size_t at = open(type);
    u8(version);
    put(flags, 3);
    return at;
  }
  void close(std::size_t at) { patch32(at, static_cast<std::uint32_t>(out.size() - at)); }
  void u8(std::uint64_t value) { put(value, 1); }
  void u16(std::uint64_t value) { put(value, 2); }
  void u32(std::uint64_t value) { put(value, 4); }
  void u64(std::uint64_t value) { put(value, 8); }
  void zeros(std::size_t count) { out.append(count, '\0'); }
  void bytes(std::string_view data) { out.append(data); }
  void patch32(std::size_t at, std::uint32_t value) {
    for (int i = 0; i < 4; ++i) out[at + i] = static_cast<char>(value >> (24 - 8 * i));
  }
  void put(std::uint64_t value, int width) {
    for (int i = width - 1; i >= 0; --i) out.push_back(static_cast<char>(value >> (8 * i)));
  }

  std::string out;
};

void unity_matrix(Boxes& boxes);

void file_type(Boxes& boxes, bool fragmented);

// mvhd, with `duration` in kMovieTimescale units.
void movie_header(Boxes& boxes, std::uint64_t duration, std::size_t track_count);

// tkhd, with `duration` in kMovieTimescale units.
void track_header(Boxes& boxes, const Mp4Track& track, std::uint32_t id, std::uint64_t duration);

// edts with its elst (8.6.6), in kMovieTimescale units but for `media_start`: nothing shown
// for `empty_before` when it is not 0, then the media from `media_start` (track time) for
// `shown`.
void edit_list(Boxes& boxes, std::uint64_t empty_before, std::uint64_t media_start,
               std::uint64_t shown);

// mdhd, hdlr, and the start of minf up to its sample tables: the caller writes the stbl box
// and closes the two boxes whose offsets are returned (minf first, then mdia).
struct OpenMedia {
  std::size_t mdia = 0;
  std::size_t minf = 0;
};
OpenMedia open_media(Boxes& boxes, const Mp4Track& track, std::uint64_t media_duration);

// The sample tables of a fragmented file's track: its descriptions, and no samples.
void empty_sample_tables(Boxes& boxes, const Mp4Track& track);

// mvex: the default of each of `track_count` tracks, numbered from 1, and the whole movie's
// duration when `duration` is not 0.
void movie_extends(Boxes& boxes, std::size_t track_count, std::uint64_t duration);

void media_data_header(Boxes& boxes, std::uint64_t payload);

struct RunSample {
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  std::int32_t composition_offset = 0;
  bool sync = false;
};

// The samples of one track in one movie fragment, from `decode_time` on (track timescale).
struct TrackRun {
  std::uint32_t track_id = 0;
  std::uint64_t decode_time = 0;
  std::vector<RunSample> samples;
};

// A moof for `runs` followed by the header of the mdat that holds their samples' bytes, run
// after run in this order; a run without samples is left out.
std::string movie_fragment_header(std::uint32_t sequence, const std::vector<TrackRun>& runs);

}  // namespace standin
