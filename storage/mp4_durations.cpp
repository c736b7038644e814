/*
 * Accumulates fragment run lengths per track, then converts the totals to seconds; runs added
 * after the conversion are not reflected in its result.
 */
#include "storage/mp4_durations.hpp"

#include <algorithm>
#include <limits>

namespace xelvo {

void add_fragment_duration(Mp4Track& track, std::uint64_t units) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Comparing against the room left keeps the check itself from overflowing.
  track.fragment_duration =
      units > kMax - track.fragment_duration ? kMax : track.fragment_duration + units;
}

double mp4_duration_seconds(const Mp4Durations& durations) {
  if (durations.movie_timescale != 0) {
    // Whole milliseconds, truncated; the product is taken in 128 bits so that a huge
    // duration cannot wrap around to a small one.
    const unsigned __int128 milliseconds =
        static_cast<unsigned __int128>(durations.movie_duration) * 1000u /
        durations.movie_timescale;
    // With a timescale below 1000 the quotient can exceed 64 bits, and a bare cast would drop its
    // high bits.
    const std::uint64_t capped = milliseconds > std::numeric_limits<std::uint64_t>::max()
                                     ? std::numeric_limits<std::uint64_t>::max()
                                     : static_cast<std::uint64_t>(milliseconds);
    const double seconds = static_cast<double>(capped) / 1000.0;
    // One unit at timescale 90000 truncates to 0 ms, so the fragments decide.
    if (seconds > 0) return seconds;
  }
  double longest = 0.0;
  for (const Mp4Track& track : durations.tracks) {
    if (track.fragment_duration == 0 || track.media_timescale == 0) continue;
    // Compared in seconds because timescales differ: 180000/90000 is 2 s, less than 144000/48000,
    // 3 s.
    longest = std::max(longest, static_cast<double>(track.fragment_duration) /
                                    static_cast<double>(track.media_timescale));
  }
  return longest;
}

}  // namespace xelvo
