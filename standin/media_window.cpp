#include "standin/media_window.hpp"

#include <algorithm>
#include <cmath>

namespace standin {
namespace {

// A window's sample tables, and the headers written from them, are held in memory while it
// is served (under a hundred bytes per sample); a million samples is over three hours of
// 30 fps video with its audio.
constexpr std::size_t kMaxWindowSamples = 1'000'000;

using Micros = std::int64_t;

Micros since_epoch(std::chrono::system_clock::time_point time) {
  return std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
}

bool same_tracks(const std::vector<Mp4Track>& a, const std::vector<Mp4Track>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (a[i].handler != b[i].handler || a[i].timescale != b[i].timescale ||
        a[i].decoder_setup != b[i].decoder_setup) {
      return false;
    }
  }
  return true;
}

struct Kept {
  WindowSample sample;
  // On the window's timeline: track time since the first file's start, and microseconds
  // since the epoch.
  std::int64_t tick = 0;
  Micros time = 0;
};

// One track while its samples are picked, file after file.
struct TrackCut {
  std::uint32_t timescale = 0;
  std::vector<Kept> kept;
  // Added to the ticks of the current file so that it does not overlap the file before.
  std::int64_t shift = 0;
  bool shift_known = false;
  std::optional<std::int64_t> last_tick;
  std::int64_t end_tick = 0;
  bool done = false;

  Micros to_micros(std::int64_t ticks) const {
    return std::llround(static_cast<double>(ticks) * 1e6 / timescale);
  }
};

// Where one file's samples fall on the window's timeline.
struct FileClock {
  std::uint32_t index = 0;
  // The file's start after the first file's, and its first decode time in seconds (the file
  // name gives the wall-clock time of that instant).
  Micros after_first = 0;
  std::optional<double> origin;
};

std::optional<double> earliest_time(const Mp4Fragment& fragment,
                                    const std::vector<Mp4Track>& tracks) {
  std::optional<double> earliest;
  for (std::size_t t = 0; t < fragment.size(); ++t) {
    if (fragment[t].empty()) continue;
    const double seconds =
        static_cast<double>(fragment[t].front().decode_time) / tracks[t].timescale;
    earliest = std::min(earliest.value_or(seconds), seconds);
  }
  return earliest;
}

// Keeps the sample if it is in the window [start, end), or if it may be needed to decode
// one that is: a track's samples begin at its last keyframe at or before the start.
void pick(TrackCut& cut, const Mp4Sample& sample, const FileClock& clock, Micros first_start,
          Micros start, Micros end, std::uint32_t group) {
  if (cut.done) return;
  std::int64_t tick = std::llround(static_cast<double>(clock.after_first) * cut.timescale / 1e6) +
                      static_cast<std::int64_t>(sample.decode_time) -
                      std::llround(*clock.origin * cut.timescale);
  if (!cut.shift_known) {
    cut.shift = cut.last_tick ? std::max<std::int64_t>(0, cut.end_tick - tick) : 0;
    cut.shift_known = true;
  }
  tick += cut.shift;
  // Decode times that run backwards belong to no playable stream.
  if (cut.last_tick && tick < *cut.last_tick) return;
  cut.last_tick = tick;
  cut.end_tick = tick + sample.duration;
  const Micros time = first_start + cut.to_micros(tick);
  if (time >= end) {
    cut.done = true;
    return;
  }
  Kept kept{WindowSample{0, sample.composition_offset, sample.duration, sample.size, clock.index,
                         sample.offset, sample.sync, group},
            tick, time};
  if (time < start) {
    if (sample.sync) {
      cut.kept.clear();
      cut.kept.push_back(kept);
    } else if (!cut.kept.empty()) {
      cut.kept.push_back(kept);
    }
    return;
  }
  if (cut.kept.empty() && !sample.sync) return;
  cut.kept.push_back(kept);
}

std::size_t kept_samples(const std::vector<TrackCut>& cuts) {
  std::size_t total = 0;
  for (const auto& cut : cuts) total += cut.kept.size();
  return total;
}

// Places the picked samples of each track on a timeline starting at 0 and sets the edits
// that show [max(start, first sample), min(end, last sample's end)).
std::optional<MediaWindow> place(MediaWindow window, const std::vector<Mp4Track>& tracks,
                                 std::vector<TrackCut>& cuts, Micros start, Micros end) {
  std::optional<Micros> first;
  std::optional<Micros> last_end;
  for (const auto& cut : cuts) {
    if (cut.kept.empty()) continue;
    const Kept& last = cut.kept.back();
    first = std::min(first.value_or(cut.kept.front().time), cut.kept.front().time);
    const Micros ends = last.time + cut.to_micros(last.sample.duration);
    last_end = std::max(last_end.value_or(ends), ends);
  }
  if (!first) return std::nullopt;
  const Micros shown_from = std::max(start, *first);
  const Micros shown_to = std::min(end, *last_end);
  if (shown_to <= shown_from) return std::nullopt;
  auto to_movie = [](Micros micros) {
    return static_cast<std::uint64_t>((micros * kMovieTimescale + 500'000) / 1'000'000);
  };
  window.duration = to_movie(shown_to - shown_from);
  for (std::size_t t = 0; t < cuts.size(); ++t) {
    const TrackCut& cut = cuts[t];
    if (cut.kept.empty()) continue;
    WindowTrack track;
    track.info = tracks[t];
    const Kept& head = cut.kept.front();
    for (const auto& kept : cut.kept) {
      track.samples.push_back(kept.sample);
      track.samples.back().decode_time = static_cast<std::uint64_t>(kept.tick - head.tick);
      if (kept.time < shown_from) ++track.preroll;
    }
    auto to_ticks = [&](Micros micros) {
      return static_cast<std::uint64_t>(
          std::llround(static_cast<double>(micros) * cut.timescale / 1e6));
    };
    track.shown_until = to_ticks(shown_to - head.time);
    if (head.time <= shown_from) {
      track.shown_from = to_ticks(shown_from - head.time);
      // A reordered stream shows its first frame at its composition offset.
      track.media_start = track.shown_from +
                          static_cast<std::uint64_t>(std::max(0, head.sample.composition_offset));
    } else {
      track.start_delay = to_ticks(head.time - shown_from);
      track.empty_before = std::min(window.duration, to_movie(head.time - shown_from));
    }
    track.shown = window.duration - track.empty_before;
    window.tracks.push_back(std::move(track));
  }
  return window;
}

}  // namespace

std::expected<std::optional<MediaWindow>, std::string> cut_media_window(
    const std::vector<SegmentToCut>& segments, std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point end) {
  const Micros window_start = since_epoch(start);
  const Micros window_end = since_epoch(end);
  if (segments.empty()) return std::nullopt;
  const Micros first_start = since_epoch(segments.front().start);
  MediaWindow window;
  std::vector<Mp4Track> tracks;
  std::vector<TrackCut> cuts;
  std::uint32_t group = 0;
  for (const auto& segment : segments) {
    const Micros segment_start = since_epoch(segment.start);
    if (segment_start >= window_end) break;
    auto mp4 = RecordedMp4::open(segment.file);
    if (!mp4) {
      if (window.files.empty()) {
        return std::unexpected("cannot read " + segment.file.string() + ": " + mp4.error());
      }
      break;
    }
    if (window.files.empty()) {
      tracks = mp4->tracks();
      for (const auto& track : tracks) {
        TrackCut cut;
        cut.timescale = track.timescale;
        cuts.push_back(std::move(cut));
      }
    } else if (!same_tracks(tracks, mp4->tracks())) {
      break;
    }
    FileClock clock{static_cast<std::uint32_t>(window.files.size()), segment_start - first_start,
                    std::nullopt};
    window.files.push_back(segment.file);
    for (auto& cut : cuts) cut.shift_known = false;
    bool all_done = false;
    while (!all_done) {
      // A fragment that cannot be read ends the window where the readable media ends.
      auto fragment = mp4->next_fragment();
      if (!fragment || !*fragment) break;
      if (!clock.origin) clock.origin = earliest_time(**fragment, tracks);
      if (!clock.origin) continue;
      all_done = true;
      for (std::size_t t = 0; t < cuts.size(); ++t) {
        for (const auto& sample : (**fragment)[t]) {
          pick(cuts[t], sample, clock, first_start, window_start, window_end, group);
        }
        all_done = all_done && cuts[t].done;
      }
      ++group;
      if (kept_samples(cuts) > kMaxWindowSamples) {
        return std::unexpected("the window holds more than " + std::to_string(kMaxWindowSamples) +
                               " samples");
      }
    }
    if (all_done) break;
  }
  return place(std::move(window), tracks, cuts, window_start, window_end);
}

}  // namespace standin
