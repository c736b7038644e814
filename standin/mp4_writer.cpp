#include "standin/mp4_writer.hpp"

#include <algorithm>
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

// Players of fragmented files commonly ignore edit lists, so there the samples before the
// window (from the keyframe on) last one tick each and the window starts right after them:
// they are decoded, and shown for no noticeable time.
std::vector<std::uint64_t> fragmented_times(const WindowTrack& track) {
  std::vector<std::uint64_t> times;
  for (std::size_t i = 0; i < track.samples.size(); ++i) {
    const std::uint64_t time = track.samples[i].decode_time;
    std::uint64_t placed = i < track.preroll
                               ? i
                               : track.preroll + track.start_delay +
                                     (time > track.shown_from ? time - track.shown_from : 0);
    if (!times.empty()) placed = std::max(placed, times.back() + 1);
    times.push_back(placed);
  }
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
      length = times[i + 1] - times[i];
    } else if (end) {
      length = std::clamp<std::uint64_t>(*end > times[i] ? *end - times[i] : 1, 1, length);
    }
    durations.push_back(static_cast<std::uint32_t>(
        std::min<std::uint64_t>(length, std::numeric_limits<std::uint32_t>::max())));
  }
  return durations;
}

std::uint64_t media_duration(const WindowTrack& track) {
  return track.samples.back().decode_time + track.samples.back().duration;
}

// The progressive sample tables of one track (8.6 and 8.7): chunk offsets are relative to
// the first byte of media data and moved by `data_start`.
struct Chunks {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> samples;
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
  if (!std::all_of(samples.begin(), samples.end(), [](const WindowSample& s) { return s.sync; })) {
    box = boxes.open_full("stss", 0, 0);
    boxes.u32(std::count_if(samples.begin(), samples.end(),
                            [](const WindowSample& s) { return s.sync; }));
    for (std::size_t i = 0; i < samples.size(); ++i) {
      if (samples[i].sync) boxes.u32(i + 1);
    }
    boxes.close(box);
  }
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
  for (std::uint64_t offset : chunks.offsets) {
    boxes.put(data_start + offset, wide_offsets ? 8 : 4);
  }
  boxes.close(box);
  boxes.close(stbl);
}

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
      last->length += length;
      return;
    }
  }
  parts.push_back(FileSpan{file, offset, length});
}

// The samples of each track that belong to one group, as [begin, end) index ranges.
using GroupRanges = std::vector<std::pair<std::size_t, std::size_t>>;

std::vector<GroupRanges> groups_of(const MediaWindow& window) {
  std::vector<std::uint32_t> ids;
  for (const auto& track : window.tracks) {
    for (const auto& sample : track.samples) ids.push_back(sample.group);
  }
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  std::vector<std::size_t> next(window.tracks.size(), 0);
  std::vector<GroupRanges> groups;
  for (std::uint32_t id : ids) {
    GroupRanges ranges;
    for (std::size_t t = 0; t < window.tracks.size(); ++t) {
      const auto& samples = window.tracks[t].samples;
      std::size_t end = next[t];
      while (end < samples.size() && samples[end].group == id) ++end;
      ranges.emplace_back(next[t], end);
      next[t] = end;
    }
    groups.push_back(std::move(ranges));
  }
  return groups;
}

struct Timing {
  std::vector<std::uint64_t> times;
  std::vector<std::uint32_t> durations;
};

void fragment(Boxes& boxes, std::vector<BodyPart>& parts, const MediaWindow& window,
              const std::vector<Timing>& timing, const GroupRanges& ranges,
              std::uint32_t sequence) {
  std::vector<TrackRun> runs;
  for (std::size_t t = 0; t < window.tracks.size(); ++t) {
    const auto [begin, end] = ranges[t];
    if (begin == end) continue;
    const auto& samples = window.tracks[t].samples;
    TrackRun run{static_cast<std::uint32_t>(t + 1), timing[t].times[begin], {}};
    for (std::size_t i = begin; i < end; ++i) {
      run.samples.push_back(RunSample{timing[t].durations[i], samples[i].size,
                                      samples[i].composition_offset, samples[i].sync});
    }
    runs.push_back(std::move(run));
  }
  boxes.bytes(movie_fragment_header(sequence, runs));
  parts.push_back(std::move(boxes.out));
  boxes.out.clear();
  for (std::size_t t = 0; t < window.tracks.size(); ++t) {
    const auto& samples = window.tracks[t].samples;
    for (std::size_t i = ranges[t].first; i < ranges[t].second; ++i) {
      add_span(parts, window.files[samples[i].file], samples[i].offset, samples[i].size);
    }
  }
}

}  // namespace

std::vector<BodyPart> write_fragmented_mp4(const MediaWindow& window) {
  Boxes boxes;
  file_type(boxes, true);
  const std::size_t moov = boxes.open("moov");
  movie_header(boxes, window.duration, window.tracks.size());
  for (std::size_t t = 0; t < window.tracks.size(); ++t) {
    track_box(boxes, window.tracks[t], t + 1, nullptr, 0, false);
  }
  movie_extends(boxes, window.tracks.size(), window.duration);
  boxes.close(moov);
  std::vector<Timing> timing;
  for (const auto& track : window.tracks) {
    auto times = fragmented_times(track);
    const std::uint64_t end = track.preroll + track.start_delay + track.shown_until -
                              std::min(track.shown_until, track.shown_from);
    auto durations = sample_durations(track, times, end);
    timing.push_back(Timing{std::move(times), std::move(durations)});
  }
  std::vector<BodyPart> parts;
  std::uint32_t sequence = 1;
  for (const auto& ranges : groups_of(window)) {
    fragment(boxes, parts, window, timing, ranges, sequence++);
  }
  if (!boxes.out.empty()) parts.push_back(std::move(boxes.out));
  return parts;
}

std::vector<BodyPart> write_progressive_mp4(const MediaWindow& window) {
  // Media data: per group, each track's samples as one chunk.
  std::vector<Chunks> chunks(window.tracks.size());
  std::vector<BodyPart> media;
  std::uint64_t data_bytes = 0;
  for (const auto& ranges : groups_of(window)) {
    for (std::size_t t = 0; t < window.tracks.size(); ++t) {
      const auto [begin, end] = ranges[t];
      if (begin == end) continue;
      chunks[t].offsets.push_back(data_bytes);
      chunks[t].samples.push_back(static_cast<std::uint32_t>(end - begin));
      const auto& samples = window.tracks[t].samples;
      for (std::size_t i = begin; i < end; ++i) {
        add_span(media, window.files[samples[i].file], samples[i].offset, samples[i].size);
        data_bytes += samples[i].size;
      }
    }
  }
  // Offsets that may pass 4 GiB once the headers are in front take 64-bit chunk offsets.
  const bool wide = data_bytes > std::numeric_limits<std::uint32_t>::max() / 2;
  auto header = [&](std::uint64_t data_start) {
    Boxes boxes;
    file_type(boxes, false);
    const std::size_t moov = boxes.open("moov");
    movie_header(boxes, window.duration, window.tracks.size());
    for (std::size_t t = 0; t < window.tracks.size(); ++t) {
      track_box(boxes, window.tracks[t], t + 1, &chunks[t], data_start, wide);
    }
    boxes.close(moov);
    media_data_header(boxes, data_bytes);
    return std::move(boxes.out);
  };
  // The header's size does not depend on the offsets it holds.
  std::string head = header(0);
  head = header(head.size());
  std::vector<BodyPart> parts{std::move(head)};
  parts.insert(parts.end(), std::make_move_iterator(media.begin()),
               std::make_move_iterator(media.end()));
  return parts;
}

std::uint64_t body_size(const std::vector<BodyPart>& parts) {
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
