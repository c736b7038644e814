// What the boxes of an MP4 file say about its length, and the arithmetic that turns it into
// seconds. No std::expected here, so the fuzz target can build it with an older library.
#pragma once

#include <cstdint>
#include <vector>

namespace xelvo {

struct Mp4Track {
  std::uint32_t id = 0;                       // tkhd track_ID, never 0
  std::uint32_t media_timescale = 0;          // mdia/mdhd timescale
  std::uint32_t default_sample_duration = 0;  // mvex/trex, 0 without one
  std::uint64_t fragment_duration = 0;        // every run of every traf, in media units
};

struct Mp4Durations {
  std::uint32_t movie_timescale = 0;  // mvhd
  std::uint64_t movie_duration = 0;   // mvhd
  std::vector<Mp4Track> tracks;
};

// Adds one fragment run's media units to the track, stopping at the largest count rather than
// wrapping around to a small one.
void add_fragment_duration(Mp4Track& track, std::uint64_t units);

// The movie header's whole milliseconds when they are above 0, else the largest track's
// fragment seconds; 0 when neither gives a value.
double mp4_duration_seconds(const Mp4Durations& durations);

}  // namespace xelvo
