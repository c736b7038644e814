#include "standin/media_window.hpp"

#include <algorithm>
#include <cmath>

namespace standin {
namespace {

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

// One track while its samples are picked, file after file.
struct TrackCut {
  std::uint32_t timescale = 0;
  // Added to the ticks of the current file so that it does not overlap the file before.
  std::int64_t shift = 0;
  bool shift_known = false;
  std::optional<std::int64_t> last_tick;
  std::int64_t end_tick = 0;
  bool done = false;
  // The samples weighed so far, and what is known of those kept: how many, how many lie
  // before the window's start, the first (its order, tick, time and composition offset)
  // and the last (its time and duration). Ticks are track time since the first file's
  // start, times microseconds since the epoch.
  std::uint64_t weighed = 0;
  std::uint64_t kept = 0;
  std::size_t preroll = 0;
  std::uint64_t head_order = 0;
  std::int64_t head_tick = 0;
  Micros head_time = 0;
  std::int32_t head_composition_offset = 0;
  Micros last_time = 0;
  std::uint32_t last_duration = 0;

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

}  // namespace

struct WindowCutter::State {
  std::vector<SegmentToCut> segments;
  Micros start = 0;
  Micros end = 0;
  Keep keep;
  Micros first_start = 0;
  std::size_t next_segment = 0;
  std::optional<RecordedMp4> mp4;
  FileClock clock;
  std::vector<std::filesystem::path> files;
  std::vector<Mp4Track> tracks;
  std::vector<TrackCut> cuts;
  std::uint32_t group = 0;
  bool finished = false;

  std::expected<void, std::string> open_next();
  void pick(std::size_t track, const Mp4Sample& sample);
};

// Opens the next segment file, or finds that the window ends before it.
std::expected<void, std::string> WindowCutter::State::open_next() {
  if (next_segment == segments.size()) {
    finished = true;
    return {};
  }
  const SegmentToCut& segment = segments[next_segment++];
  const Micros segment_start = since_epoch(segment.start);
  if (segment_start >= end) {
    finished = true;
    return {};
  }
  auto opened = RecordedMp4::open(segment.file);
  if (!opened) {
    finished = true;
    if (files.empty()) {
      return std::unexpected("cannot read " + segment.file.string() + ": " + opened.error());
    }
    return {};
  }
  if (files.empty()) {
    tracks = opened->tracks();
    for (const auto& track : tracks) {
      TrackCut cut;
      cut.timescale = track.timescale;
      cuts.push_back(cut);
    }
  } else if (!same_tracks(tracks, opened->tracks())) {
    finished = true;
    return {};
  }
  clock = FileClock{static_cast<std::uint32_t>(files.size()), segment_start - first_start,
                    std::nullopt};
  files.push_back(segment.file);
  for (auto& cut : cuts) cut.shift_known = false;
  mp4.emplace(std::move(*opened));
  return {};
}

// Keeps the sample if it is in the window [start, end), or if it may be needed to decode
// one that is: a track's samples begin at its last keyframe at or before the start.
void WindowCutter::State::pick(std::size_t track, const Mp4Sample& sample) {
  TrackCut& cut = cuts[track];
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
  const std::uint64_t order = cut.weighed++;
  const bool restart = sample.sync && (time < start || cut.kept == 0);
  if (!restart && cut.kept == 0) return;
  if (restart) {
    cut.kept = 0;
    cut.preroll = 0;
    cut.head_order = order;
    cut.head_tick = tick;
    cut.head_time = time;
    cut.head_composition_offset = sample.composition_offset;
  }
  ++cut.kept;
  if (time < start) ++cut.preroll;
  cut.last_time = time;
  cut.last_duration = sample.duration;
  keep(track,
       WindowSample{static_cast<std::uint64_t>(tick - cut.head_tick), sample.composition_offset,
                    sample.duration, sample.size, clock.index, sample.offset, sample.sync, group},
       order, restart);
}

WindowCutter::WindowCutter(std::vector<SegmentToCut> segments,
                           std::chrono::system_clock::time_point start,
                           std::chrono::system_clock::time_point end, Keep keep)
    : state_(std::make_unique<State>()) {
  state_->segments = std::move(segments);
  state_->start = since_epoch(start);
  state_->end = since_epoch(end);
  state_->keep = std::move(keep);
  if (state_->segments.empty()) {
    state_->finished = true;
  } else {
    state_->first_start = since_epoch(state_->segments.front().start);
  }
}

WindowCutter::~WindowCutter() = default;
WindowCutter::WindowCutter(WindowCutter&&) noexcept = default;

std::expected<bool, std::string> WindowCutter::step() {
  State& s = *state_;
  if (s.finished) return false;
  if (!s.mp4) {
    if (auto opened = s.open_next(); !opened) return std::unexpected(opened.error());
    return !s.finished;
  }
  // A fragment that cannot be read ends the file where the readable media ends.
  auto fragment = s.mp4->next_fragment();
  if (!fragment || !*fragment) {
    s.mp4.reset();
    return true;
  }
  if (!s.clock.origin) s.clock.origin = earliest_time(**fragment, s.tracks);
  if (!s.clock.origin) return true;
  bool all_done = true;
  for (std::size_t t = 0; t < s.cuts.size(); ++t) {
    for (const auto& sample : (**fragment)[t]) s.pick(t, sample);
    all_done = all_done && s.cuts[t].done;
  }
  ++s.group;
  if (all_done) s.finished = true;
  return !s.finished;
}

// Places the kept samples of each track on a timeline starting at 0 and sets the edits that
// show [max(start, first sample), min(end, last sample's end)).
std::optional<MediaWindow> WindowCutter::window() const {
  const State& s = *state_;
  std::optional<Micros> first;
  std::optional<Micros> last_end;
  for (const auto& cut : s.cuts) {
    if (cut.kept == 0) continue;
    first = std::min(first.value_or(cut.head_time), cut.head_time);
    const Micros ends = cut.last_time + cut.to_micros(cut.last_duration);
    last_end = std::max(last_end.value_or(ends), ends);
  }
  if (!first) return std::nullopt;
  const Micros shown_from = std::max(s.start, *first);
  const Micros shown_to = std::min(s.end, *last_end);
  if (shown_to <= shown_from) return std::nullopt;
  auto to_movie = [](Micros micros) {
    return static_cast<std::uint64_t>((micros * kMovieTimescale + 500'000) / 1'000'000);
  };
  MediaWindow window;
  window.files = s.files;
  window.duration = to_movie(shown_to - shown_from);
  for (std::size_t t = 0; t < s.cuts.size(); ++t) {
    const TrackCut& cut = s.cuts[t];
    if (cut.kept == 0) continue;
    WindowTrack track;
    track.info = s.tracks[t];
    track.count = cut.kept;
    track.source = t;
    track.first_order = cut.head_order;
    // Samples before the start are decoded but not shown; when the window opens later (no
    // track reaches back to the start), none of them lies before it.
    track.preroll = cut.preroll;
    auto to_ticks = [&](Micros micros) {
      return static_cast<std::uint64_t>(
          std::llround(static_cast<double>(micros) * cut.timescale / 1e6));
    };
    track.shown_until = to_ticks(shown_to - cut.head_time);
    if (cut.head_time <= shown_from) {
      track.shown_from = to_ticks(shown_from - cut.head_time);
      // A reordered stream shows its first frame at its composition offset.
      track.media_start =
          track.shown_from + static_cast<std::uint64_t>(std::max(0, cut.head_composition_offset));
    } else {
      track.start_delay = to_ticks(cut.head_time - shown_from);
      track.empty_before = std::min(window.duration, to_movie(cut.head_time - shown_from));
    }
    track.shown = window.duration - track.empty_before;
    window.tracks.push_back(std::move(track));
  }
  return window;
}

WindowCutter::Keep KeptSamples::keeper() {
  return [this](std::size_t track, const WindowSample& sample, std::uint64_t, bool restart) {
    if (kept_.size() <= track) kept_.resize(track + 1);
    if (restart) {
      total_ -= kept_[track].size();
      kept_[track].clear();
    }
    kept_[track].push_back(sample);
    ++total_;
  };
}

void KeptSamples::move_into(MediaWindow& window) {
  for (auto& track : window.tracks) {
    if (track.source < kept_.size()) track.samples = std::move(kept_[track.source]);
  }
  kept_.clear();
  total_ = 0;
}

std::expected<std::optional<MediaWindow>, std::string> cut_media_window(
    const std::vector<SegmentToCut>& segments, std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point end, std::size_t max_samples) {
  KeptSamples kept;
  WindowCutter cutter(segments, start, end, kept.keeper());
  while (true) {
    auto more = cutter.step();
    if (!more) return std::unexpected(more.error());
    if (kept.total() > max_samples) {
      return std::unexpected("the window holds more than " + std::to_string(max_samples) +
                             " samples");
    }
    if (!*more) break;
  }
  auto window = cutter.window();
  if (!window) return std::nullopt;
  kept.move_into(*window);
  return window;
}

}  // namespace standin
