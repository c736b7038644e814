/*
 * Works out how long an MP4 lasts without decoding it, by reading its moov and moof boxes and
 * seeking past the rest. read_moov must come first: it registers the tracks and their default
 * sample durations, and read_traf adds the samples of a fragment to the track it names. The shared
 * Movie holds the running sums, from which the longest track is picked when the movie header gives
 * no duration. Damage ends the walk quietly, and what was read before it still counts.
 */
#include "standin/mp4_duration.hpp"

#include <cstdint>
#include <fstream>
#include <map>
#include <string>
#include <string_view>

#include "standin/mp4_box_view.hpp"

namespace standin {
namespace {

// Metadata boxes that are read whole; anything larger is not a file we wrote.
constexpr std::uint64_t kMaxMetadataBox = 64ull << 20;

struct Track {
  std::uint32_t timescale = 0;
  std::uint32_t trex_default_duration = 0;
  std::uint64_t fragment_sum = 0;
};

struct Movie {
  std::uint32_t timescale = 0;
  std::uint64_t duration = 0;
  std::map<std::uint32_t, Track> tracks;
};

void read_trak(std::string_view trak, Movie& movie) {
  std::uint32_t track_id = 0;
  std::uint32_t timescale = 0;
  for_each_box(trak, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type == "tkhd") {
      BoxView view(payload);
      const auto version = view.read(1);
      // Past the flags and two dates, which take 8 bytes each in version 1 and 4 in version 0.
      view.skip(3 + (version == 1 ? 16 : 8));
      track_id = static_cast<std::uint32_t>(view.read(4));
    } else if (type == "mdia") {
      for_each_box(payload, [&](std::string_view inner, std::string_view box, std::string_view) {
        if (inner != "mdhd") return;
        BoxView view(box);
        const auto version = view.read(1);
        view.skip(3 + (version == 1 ? 16 : 8));
        timescale = static_cast<std::uint32_t>(view.read(4));
      });
    }
  });
  if (track_id != 0) movie.tracks[track_id].timescale = timescale;
}

void read_moov(std::string_view moov, Movie& movie) {
  for_each_box(moov, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type == "mvhd") {
      BoxView view(payload);
      const auto version = view.read(1);
      view.skip(3 + (version == 1 ? 16 : 8));
      movie.timescale = static_cast<std::uint32_t>(view.read(4));
      movie.duration = view.read(version == 1 ? 8 : 4);
    } else if (type == "trak") {
      read_trak(payload, movie);
    } else if (type == "mvex") {
      for_each_box(payload, [&](std::string_view inner, std::string_view box, std::string_view) {
        if (inner != "trex") return;
        BoxView view(box);
        view.skip(4);
        const auto track_id = static_cast<std::uint32_t>(view.read(4));
        view.skip(4);
        const auto duration = static_cast<std::uint32_t>(view.read(4));
        // A trex may come before or after its trak, since each fills in different fields of the
        // same entry.
        if (!view.bad()) movie.tracks[track_id].trex_default_duration = duration;
      });
    }
  });
}

void read_traf(std::string_view traf, Movie& movie) {
  std::uint32_t track_id = 0;
  std::optional<std::uint32_t> default_duration;
  for_each_box(traf, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type == "tfhd") {
      BoxView view(payload);
      view.skip(1);
      const auto flags = view.read(3);
      track_id = static_cast<std::uint32_t>(view.read(4));
      // Optional fields lie in the order of their flag bits, so those before the default duration
      // have to be stepped over: a base data offset of 8 bytes, then a description index of 4.
      if (flags & 0x1) view.skip(8);
      if (flags & 0x2) view.skip(4);
      if (flags & 0x8) default_duration = static_cast<std::uint32_t>(view.read(4));
    } else if (type == "trun") {
      auto track = movie.tracks.find(track_id);
      // Runs of a track the moov did not mention are passed over.
      if (track == movie.tracks.end()) return;
      BoxView view(payload);
      view.skip(1);
      const auto flags = view.read(3);
      const auto count = view.read(4);
      if (flags & 0x1) view.skip(4);
      if (flags & 0x4) view.skip(4);
      if (!(flags & 0x100)) {
        // No durations per sample: the fragment's default applies, or else the track's from trex,
        // so 50 samples of 1024 add 51200.
        track->second.fragment_sum +=
            count * default_duration.value_or(track->second.trex_default_duration);
        return;
      }
      // Bytes of size, flags and composition offset after each duration; a run with all of them
      // has 12.
      const std::size_t rest =
          ((flags & 0x200) ? 4 : 0) + ((flags & 0x400) ? 4 : 0) + ((flags & 0x800) ? 4 : 0);
      // The count comes from the file, so a run that ends early stops the loop, and a half-read
      // entry is not added.
      for (std::uint64_t i = 0; i < count && !view.bad(); ++i) {
        const auto duration = view.read(4);
        view.skip(rest);
        if (!view.bad()) track->second.fragment_sum += duration;
      }
    }
  });
}

}  // namespace

std::optional<double> mp4_duration_seconds(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::nullopt;
  in.seekg(0, std::ios::end);
  const std::uint64_t file_size = static_cast<std::uint64_t>(in.tellg());
  in.seekg(0);
  Movie movie;
  bool seen_moov = false;
  std::uint64_t at = 0;
  // The size check below keeps `at` from passing file_size, so this unsigned subtraction cannot
  // wrap.
  while (file_size - at >= 8) {
    char header[16];
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(header, 8)) break;
    BoxView view(std::string_view(header, 8));
    std::uint64_t size = view.read(4);
    const std::string type(header + 4, 4);
    std::uint64_t header_size = 8;
    if (size == 1) {
      if (!in.read(header + 8, 8)) break;
      size = BoxView(std::string_view(header + 8, 8)).read(8);
      header_size = 16;
    } else if (size == 0) {
      size = file_size - at;
    }
    // A box that reaches past the end of the file, such as an mdat still being written, ends the
    // walk. A size smaller than its own header would make the payload length below wrap around.
    if (size < header_size || size > file_size - at) break;
    if (type == "moov" || type == "moof") {
      if (size > kMaxMetadataBox) break;
      std::string payload(size - header_size, '\0');
      if (!in.read(payload.data(), static_cast<std::streamsize>(payload.size()))) break;
      if (type == "moov") {
        read_moov(payload, movie);
        seen_moov = true;
      } else if (seen_moov) {
        for_each_box(payload, [&](std::string_view inner, std::string_view box, std::string_view) {
          if (inner == "traf") read_traf(box, movie);
        });
      }
    }
    at += size;
  }
  if (!seen_moov) return std::nullopt;
  if (movie.timescale != 0 && movie.duration != 0) {
    return static_cast<double>(movie.duration) / movie.timescale;
  }
  // Tracks run at their own timescales, so they are compared in seconds: 270000 ticks at 90000 are
  // 3 s, 153600 at 48000 are 3.2 s and win. A timescale of 0 would divide by zero.
  double longest = 0;
  for (const auto& [id, track] : movie.tracks) {
    if (track.timescale != 0 && track.fragment_sum != 0) {
      longest = std::max(longest, static_cast<double>(track.fragment_sum) / track.timescale);
    }
  }
  if (longest <= 0) return std::nullopt;
  return longest;
}

}  // namespace standin
