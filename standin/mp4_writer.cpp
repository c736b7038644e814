/*
 * Turns a cut window into the bytes of an MP4 file, given out as parts: header bytes made in
 * memory and stretches of the segment files that hold the samples. The fragmented body pulls
 * groups as it goes and writes a moof per group with samples, so its length is not known
 * beforehand; the progressive one lays out the whole file in its constructor. Both hand out the
 * header on the first call of next(), then media, and an empty list marks the end. In both, spans
 * must follow the order the offsets were computed in.
 */
#include "standin/mp4_writer.hpp"

#include <algorithm>
#include <iterator>
#include <limits>
#include <optional>
#include <string_view>

#include "standin/mp4_boxes.hpp"

namespace standin {
namespace {

// A progressive file keeps the recording's decode times and shows the window through its
// edit list.
std::vector<std::uint64_t> progressive_times(const WindowTrack& track) {
  std::vector<std::uint64_t> times;
  for (const auto& sample : track.samples) times.push_back(sample.decode_time);
  return times;
}

// Each sample lasts until the next one starts; the last keeps its own duration, cut at
// `end` when given.
std::vector<std::uint32_t> sample_durations(const WindowTrack& track,
                                            const std::vector<std::uint64_t>& times,
                                            std::optional<std::uint64_t> end = std::nullopt) {
  std::vector<std::uint32_t> durations;
  for (std::size_t i = 0; i < times.size(); ++i) {
    std::uint64_t length = track.samples[i].duration;
    if (i + 1 < times.size()) {
      // The tables store durations alone, so a reader finds decode times by adding them up; using
      // the distance to the next sample keeps gaps in the recording. Times 0, 3000 and 6100 with
      // own durations of 3000 give 3000, 3100 and 3000.
      length = times[i + 1] - times[i];
    } else if (end) {
      length = std::clamp<std::uint64_t>(*end > times[i] ? *end - times[i] : 1, 1, length);
    }
    durations.push_back(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(length, std::numeric_limits<std::uint32_t>::max())));
  }
  return durations;
}

// Needs at least one sample. The last one counts with its own duration, as it does in
// sample_durations.
std::uint64_t media_duration(const WindowTrack& track) {
  return track.samples.back().decode_time + track.samples.back().duration;
}

// The progressive sample tables of one track (8.6 and 8.7): chunk offsets are relative to
// the first byte of media data and moved by `data_start`.
struct Chunks {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> samples;
  // Where the offset table's entries were written.
  mutable std::size_t table_at = 0;
};

void sample_tables(Boxes& boxes, const WindowTrack& track, const Chunks& chunks,
                   std::uint64_t data_start, bool wide_offsets) {
  const std::size_t stbl = boxes.open("stbl");
  boxes.bytes(track.info.stsd_box);
  const std::vector<std::uint32_t> durations = sample_durations(track, progressive_times(track));
  std::vector<std::pair<std::uint32_t, std::uint32_t>> runs;
  for (std::uint32_t duration : durations) {
    if (!runs.empty() && runs.back().second == duration) {
      ++runs.back().first;
    } else {
      runs.emplace_back(1, duration);
    }
  }
  std::size_t box = boxes.open_full("stts", 0, 0);
  boxes.u32(runs.size());
  for (auto [count, duration] : runs) {
    boxes.u32(count);
    boxes.u32(duration);
  }
  boxes.close(box);
  const auto& samples = track.samples;
  // A missing ctts means offsets of 0 throughout, so it is left out when it would say nothing.
  // Version 1 makes the offsets signed.
  if (std::any_of(samples.begin(), samples.end(),
                  [](const WindowSample& s) { return s.composition_offset != 0; })) {
    box = boxes.open_full("ctts", 1, 0);
    boxes.u32(samples.size());
    for (const auto& sample : samples) {
      boxes.u32(1);
      boxes.u32(static_cast<std::uint32_t>(sample.composition_offset));
    }
    boxes.close(box);
  }
  // A missing stss declares every sample a sync sample, so the box is needed as soon as one is
  // not. Its numbers count from 1.
  if (!std::all_of(samples.begin(), samples.end(), [](const WindowSample& s) { return s.sync; })) {
    box = boxes.open_full("stss", 0, 0);
    boxes.u32(std::count_if(samples.begin(), samples.end(),
                            [](const WindowSample& s) { return s.sync; }));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i].sync) boxes.u32(i + 1);
    }
    boxes.close(box);
  }
  // An entry holds from its first chunk until the next entry's, so a chunk with as many samples as
  // the one before adds none: 50, 50, 47 gives (1, 50) and (3, 47). The count is patched in once
  // known.
  box = boxes.open_full("stsc", 0, 0);
  const std::size_t count_at = boxes.out.size();
  boxes.u32(0);
  std::uint32_t entries = 0;
  for (std::size_t i = 0; i < chunks.samples.size(); ++i) {
    if (i > 0 && chunks.samples[i] == chunks.samples[i - 1]) continue;
    boxes.u32(i + 1);
    boxes.u32(chunks.samples[i]);
    boxes.u32(1);
    ++entries;
  }
  boxes.patch32(count_at, entries);
  boxes.close(box);
  box = boxes.open_full("stsz", 0, 0);
  boxes.u32(0);
  boxes.u32(samples.size());
  for (const auto& sample : samples) boxes.u32(sample.size);
  boxes.close(box);
  box = boxes.open_full(wide_offsets ? "co64" : "stco", 0, 0);
  boxes.u32(chunks.offsets.size());
  // Noted through a const reference, hence mutable: ProgressiveBody returns to this spot to
  // overwrite the entries once it knows the header's length.
  chunks.table_at = boxes.out.size();
  for (std::uint64_t offset : chunks.offsets) {
    boxes.put(data_start + offset, wide_offsets ? 8 : 4);
  }
  boxes.close(box);
  boxes.close(stbl);
}

// A null `chunks` selects the fragmented form: no edit list, a media duration of 0 and empty
// tables, with the last two arguments unused. Otherwise the track must have samples, since
// media_duration reads the last one.
void track_box(Boxes& boxes, const WindowTrack& track, std::uint32_t id, const Chunks* chunks,
               std::uint64_t data_start, bool wide_offsets) {
  const std::size_t trak = boxes.open("trak");
  track_header(boxes, track.info, id, track.empty_before + track.shown);
  if (chunks != nullptr) edit_list(boxes, track.empty_before, track.media_start, track.shown);
  const OpenMedia media =
      open_media(boxes, track.info, chunks != nullptr ? media_duration(track) : 0);
  if (chunks != nullptr) {
    sample_tables(boxes, track, *chunks, data_start, wide_offsets);
  } else {
    empty_sample_tables(boxes, track.info);
  }
  boxes.close(media.minf);
  boxes.close(media.mdia);
  boxes.close(trak);
}

// Adds a file stretch to the body, joined to the one before when it continues it.
void add_span(std::vector<BodyPart>& parts, const std::filesystem::path& file, std::uint64_t offset,
              std::uint64_t length) {
  if (!parts.empty()) {
    if (auto* last = std::get_if<FileSpan>(&parts.back());
        last != nullptr && last->file == file && last->offset + last->length == offset) {
      // Samples that lie back to back become one stretch: 200 bytes at 1000 followed by 300 at
      // 1200 are 500 at 1000.
      last->length += length;
      return;
    }
  }
  parts.push_back(FileSpan{file, offset, length});
}

// The samples of each track that belong to one group, as [begin, end) index ranges.
using GroupRanges = std::vector<std::pair<std::size_t, std::size_t>>;

std::vector<GroupRanges> groups_of(const MediaWindow& window) {
  // Each track's samples come in the order of their groups: the groups of all of them are
  // those lists merged.
  std::vector<std::uint32_t> ids;
  // set_union needs both lists ascending, so group numbers must not fall within a track. Groups 0,
  // 1, 3 and 0, 2, 3 merge into 0, 1, 2, 3.
  for (const auto& track : window.tracks) {
    std::vector<std::uint32_t> own;
    for (const auto& sample : track.samples) {
      if (own.empty() || own.back() != sample.group) own.push_back(sample.group);
    }
    std::vector<std::uint32_t> merged;
    std::set_union(ids.begin(), ids.end(), own.begin(), own.end(), std::back_inserter(merged));
    ids = std::move(merged);
  }
  std::vector<std::size_t> next(window.tracks.size(), 0);
  std::vector<GroupRanges> groups;
  for (std::uint32_t id : ids) {
    GroupRanges ranges;
    for (std::size_t t = 0; t < window.tracks.size(); ++t) {
      const auto& samples = window.tracks[t].samples;
      std::size_t end = next[t];
      while (end < samples.size() && samples[end].group == id) ++end;
      // A track without samples in this group still gets a range, an empty one, so that ranges[t]
      // belongs to track t.
      ranges.emplace_back(next[t], end);
      next[t] = end;
    }
    groups.push_back(std::move(ranges));
  }
  return groups;
}

// Players of fragmented files commonly ignore edit lists, so there the samples before the
// window (from the keyframe on) last one tick each and the window starts right after them:
// they are decoded, and shown for no noticeable time. Each sample lasts until the next one
// starts; the last one of the window keeps its own duration, cut at the window's end.
class FragmentClock {
 public:
  // Computes the end of the window on the placed timeline. With 30 preroll samples, no delay,
  // shown_from 90000 and shown_until 990000 it is 30 + 900000 = 900030. The min keeps the
  // subtraction from wrapping. The track is kept by pointer and has to outlive the clock.
  explicit FragmentClock(const WindowTrack& track)
      : track_(&track),
        end_(track.preroll + track.start_delay + track.shown_until -
             std::min(track.shown_until, track.shown_from)) {}

  // Where the track's next sample goes.
  std::uint64_t place(const WindowSample& sample) const {
    // With 30 preroll samples and shown_from 90000, the sample with index 12 goes to 12, and a
    // shown one at decode time 93000 goes to 30 + 3000 = 3030. Nothing changes here, so advance
    // can also ask about a sample still to come.
    const WindowTrack& track = *track_;
    std::uint64_t placed = index_ < track.preroll ? index_
                                                  : track.preroll + track.start_delay +
                                                        (sample.decode_time > track.shown_from
                                                             ? sample.decode_time - track.shown_from
                                                             : 0);
    // Placed times must rise, even when two samples would land on the same tick.
    if (last_) placed = std::max(placed, *last_ + 1);
    return placed;
  }

  // The times and durations of a group's samples of this track; `after` is the track's
  // next sample when the next group holds one. A sample whose successor is not known yet
  // keeps its own duration.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> advance(
      const std::vector<WindowSample>& samples, const WindowSample* after) {
    std::vector<std::pair<std::uint64_t, std::uint32_t>> timing;
    for (const auto& sample : samples) {
      const std::uint64_t placed = place(sample);
      if (!timing.empty()) timing.back().second = clamp32(placed - timing.back().first);
      std::uint64_t length = sample.duration;
      // The track's last sample, recognised by `count`, since the samples may not be held in the
      // window. With the end at 900030, one placed at 899000 with a duration of 3000 is cut to
      // 1030.
      if (index_ + 1 >= track_->count) {
        length = std::clamp<std::uint64_t>(end_ > placed ? end_ - placed : 1, 1, length);
      }
      timing.emplace_back(placed, clamp32(length));
      last_ = placed;
      ++index_;
    }
    if (after != nullptr && !timing.empty() && index_ < track_->count) {
      // index_ and last_ already stand past this group, so place gives the very tick the next call
      // of advance will use.
      timing.back().second = clamp32(place(*after) - timing.back().first);
    }
    return timing;
  }

 private:
  static std::uint32_t clamp32(std::uint64_t value) {
    return static_cast<std::uint32_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::uint32_t>::max()));
  }

  const WindowTrack* track_;
  std::uint64_t end_;
  std::uint64_t index_ = 0;
  std::optional<std::uint64_t> last_;
};

class FragmentedBody : public BodySource {
 public:
  FragmentedBody(MediaWindow window, NextGroup next)
      : window_(std::move(window)), next_(std::move(next)) {
    // The clocks point into window_.tracks, not into the parameter, which has been moved from;
    // that vector must stay as it is while the body lives.
    for (const auto& track : window_.tracks) clocks_.emplace_back(track);
  }

  std::optional<std::uint64_t> length() const override { return std::nullopt; }

  std::expected<std::vector<BodyPart>, std::string> next() override {
    if (!header_written_) {
      header_written_ = true;
      return std::vector<BodyPart>{movie_box()};
    }
    // Empty on the first call after the header and again once the groups have run out, when fetch
    // gives nothing and the empty list tells the reader to stop.
    if (!current_) {
      auto group = fetch();
      if (!group) return std::unexpected(group.error());
      current_ = std::move(*group);
      if (!current_) return std::vector<BodyPart>{};
    }
    // One group is read ahead because the last duration in a fragment runs to the first sample of
    // the next. If that fails, the current group stays held and unwritten.
    auto ahead = fetch();
    if (!ahead) return std::unexpected(ahead.error());
    std::vector<BodyPart> parts = fragment(*current_, *ahead ? &**ahead : nullptr);
    current_ = std::move(*ahead);
    return parts;
  }

 private:
  std::expected<std::optional<WindowGroup>, std::string> fetch() {
    if (ended_) return std::nullopt;
    auto group = next_();
    // Remembered so that next_ is not called again after it has reported the end; an error does
    // not set it.
    if (group && !*group) ended_ = true;
    return group;
  }

  std::string movie_box() const {
    Boxes boxes;
    file_type(boxes, true);
    const std::size_t moov = boxes.open("moov");
    movie_header(boxes, window_.duration, window_.tracks.size());
    for (std::size_t t = 0; t < window_.tracks.size(); ++t) {
      track_box(boxes, window_.tracks[t], t + 1, nullptr, 0, false);
    }
    movie_extends(boxes, window_.tracks.size(), window_.duration);
    boxes.close(moov);
    return std::move(boxes.out);
  }

  std::vector<BodyPart> fragment(const WindowGroup& group, const WindowGroup* ahead) {
    std::vector<TrackRun> runs;
    for (std::size_t t = 0; t < window_.tracks.size() && t < group.size(); ++t) {
      const auto& samples = group[t];
      if (samples.empty()) continue;
      const WindowSample* after = ahead != nullptr && t < ahead->size() && !(*ahead)[t].empty()
                                      ? &(*ahead)[t].front()
                                      : nullptr;
      const auto timing = clocks_[t].advance(samples, after);
      TrackRun run{static_cast<std::uint32_t>(t + 1), timing.front().first, {}};
      for (std::size_t i = 0; i < samples.size(); ++i) {
        run.samples.push_back(RunSample{timing[i].second, samples[i].size,
                                        samples[i].composition_offset, samples[i].sync});
      }
      runs.push_back(std::move(run));
    }
    std::vector<BodyPart> parts;
    if (runs.empty()) return parts;
    parts.push_back(movie_fragment_header(sequence_++, runs));
    // Same track and sample order as in runs: the data offsets assume the bytes follow one another
    // this way.
    for (std::size_t t = 0; t < window_.tracks.size() && t < group.size(); ++t) {
      for (const auto& sample : group[t]) {
        add_span(parts, window_.files[sample.file], sample.offset, sample.size);
      }
    }
    return parts;
  }

  MediaWindow window_;
  NextGroup next_;
  std::vector<FragmentClock> clocks_;
  bool header_written_ = false;
  bool ended_ = false;
  std::optional<WindowGroup> current_;
  std::uint32_t sequence_ = 1;
};

// The sample stretches a progressive file's media data box is written from, at most this
// many samples per step: a bounded part list whatever the window's length.
constexpr std::size_t kProgressiveSamplesPerStep = 4096;

class ProgressiveBody : public BodySource {
 public:
  explicit ProgressiveBody(MediaWindow window)
      : window_(std::move(window)), groups_(groups_of(window_)) {
    // Media data: per group, each track's samples as one chunk.
    std::vector<Chunks> chunks(window_.tracks.size());
    std::uint64_t data_bytes = 0;
    for (const auto& ranges : groups_) {
      for (std::size_t t = 0; t < window_.tracks.size(); ++t) {
        const auto [begin, end] = ranges[t];
        if (begin == end) continue;
        // Counted from the start of the media data. If the first group holds 200000 bytes of video
        // and then 16000 of audio, its chunks start at 0 and 200000, and the next group at 216000.
        chunks[t].offsets.push_back(data_bytes);
        chunks[t].samples.push_back(static_cast<std::uint32_t>(end - begin));
        for (std::size_t i = begin; i < end; ++i) data_bytes += window_.tracks[t].samples[i].size;
      }
    }
    // Offsets that may pass 4 GiB once the headers are in front take 64-bit chunk offsets.
    const bool wide = data_bytes > std::numeric_limits<std::uint32_t>::max() / 2;
    Boxes boxes;
    file_type(boxes, false);
    const std::size_t moov = boxes.open("moov");
    movie_header(boxes, window_.duration, window_.tracks.size());
    for (std::size_t t = 0; t < window_.tracks.size(); ++t) {
      track_box(boxes, window_.tracks[t], t + 1, &chunks[t], 0, wide);
    }
    boxes.close(moov);
    media_data_header(boxes, data_bytes);
    // The header's size does not depend on the offsets it holds, so they are moved past it
    // in place.
    const int width = wide ? 8 : 4;
    for (const Chunks& track : chunks) {
      for (std::size_t i = 0; i < track.offsets.size(); ++i) {
        // With a header of 5000 bytes the chunk at 200000 moves to 205000, written big-endian like
        // the rest.
        const std::uint64_t offset = boxes.out.size() + track.offsets[i];
        for (int b = 0; b < width; ++b) {
          boxes.out[track.table_at + i * width + b] =
              static_cast<char>(offset >> (8 * (width - 1 - b)));
        }
      }
    }
    header_ = std::move(boxes.out);
    length_ = header_.size() + data_bytes;
  }

  std::optional<std::uint64_t> length() const override { return length_; }

  std::expected<std::vector<BodyPart>, std::string> next() override {
    std::vector<BodyPart> parts;
    if (!header_written_) {
      header_written_ = true;
      parts.push_back(std::move(header_));
      header_.clear();
      return parts;
    }
    std::size_t taken = 0;
    while (group_ < groups_.size() && taken < kProgressiveSamplesPerStep) {
      const auto [begin, end] = groups_[group_][track_];
      const auto& samples = window_.tracks[track_].samples;
      // group_, track_ and sample_ form a cursor over the same order the constructor laid out. A
      // chunk of 5000 samples met at the start of a step gives 4096 in that call and 904 in the
      // next.
      for (; begin + sample_ < end && taken < kProgressiveSamplesPerStep; ++sample_, ++taken) {
        const WindowSample& sample = samples[begin + sample_];
        add_span(parts, window_.files[sample.file], sample.offset, sample.size);
      }
      // The step is full in mid-chunk: sample_ stays, and the next call resumes there.
      if (begin + sample_ < end) break;
      sample_ = 0;
      if (++track_ == window_.tracks.size()) {
        track_ = 0;
        ++group_;
      }
    }
    return parts;
  }

 private:
  MediaWindow window_;
  std::vector<GroupRanges> groups_;
  std::string header_;
  std::uint64_t length_ = 0;
  bool header_written_ = false;
  std::size_t group_ = 0;
  std::size_t track_ = 0;
  std::size_t sample_ = 0;
};

}  // namespace

std::unique_ptr<BodySource> fragmented_mp4_body(MediaWindow window, NextGroup next) {
  return std::make_unique<FragmentedBody>(std::move(window), std::move(next));
}

std::unique_ptr<BodySource> progressive_mp4_body(MediaWindow window) {
  return std::make_unique<ProgressiveBody>(std::move(window));
}

// The returned function refers to the window and does not copy it, so the window must outlive it;
// its position in the groups lives in the function itself.
NextGroup groups_of_window(const MediaWindow& window) {
  return [&window, groups = groups_of(window),
          at = std::size_t{0}]() mutable -> std::expected<std::optional<WindowGroup>, std::string> {
    if (at == groups.size()) return std::nullopt;
    WindowGroup group;
    for (std::size_t t = 0; t < window.tracks.size(); ++t) {
      const auto [begin, end] = groups[at][t];
      const auto& samples = window.tracks[t].samples;
      group.emplace_back(samples.begin() + static_cast<std::ptrdiff_t>(begin),
                         samples.begin() + static_cast<std::ptrdiff_t>(end));
    }
    ++at;
    return group;
  };
}

std::vector<BodyPart> drain(BodySource& source) {
  std::vector<BodyPart> parts;
  while (true) {
    auto more = source.next();
    if (!more || more->empty()) return parts;
    for (auto& part : *more) {
      if (auto* span = std::get_if<FileSpan>(&part)) {
        // Joins stretches across steps too, so the step limit of a progressive body leaves no
        // trace in the result.
        add_span(parts, span->file, span->offset, span->length);
      } else {
        parts.push_back(std::move(part));
      }
    }
  }
}

std::vector<BodyPart> write_fragmented_mp4(const MediaWindow& window) {
  // The body takes a copy of the window while the groups are read from the caller's, which lives
  // through this call.
  auto body = fragmented_mp4_body(window, groups_of_window(window));
  return drain(*body);
}

std::vector<BodyPart> write_progressive_mp4(const MediaWindow& window) {
  auto body = progressive_mp4_body(window);
  return drain(*body);
}

std::uint64_t body_size(const std::vector<BodyPart>& parts) {
  // Adds up lengths without opening a file; a part is either bytes or a span.
  std::uint64_t size = 0;
  for (const auto& part : parts) {
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      size += bytes->size();
    } else {
      size += std::get<FileSpan>(part).length;
    }
  }
  return size;
}

}  // namespace standin
