#include "standin/mp4_writer.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string_view>

namespace standin {
namespace {

// Sample flags of a written run (8.8.3.1): a sync sample depends on no other; any other
// depends on others and is not a sync sample.
constexpr std::uint32_t kSyncSampleFlags = 0x02000000;
constexpr std::uint32_t kOtherSampleFlags = 0x01010000;
// trun flags: data offset, and per sample its duration, size, flags and composition offset.
constexpr std::uint32_t kTrunAllFields = 0x000F01;
// tfhd flags: the data of every run is found from the start of its moof.
constexpr std::uint32_t kTfhdBaseIsMoof = 0x020000;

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

void unity_matrix(Boxes& boxes) {
  for (std::uint32_t value : {0x00010000u, 0u, 0u, 0u, 0x00010000u, 0u, 0u, 0u, 0x40000000u}) {
    boxes.u32(value);
  }
}

void file_type(Boxes& boxes, bool fragmented) {
  const std::size_t ftyp = boxes.open("ftyp");
  boxes.bytes(fragmented ? "iso6" : "isom");
  boxes.u32(0);
  boxes.bytes(fragmented ? "iso6isomavc1mp41" : "isomiso2avc1mp41");
  boxes.close(ftyp);
}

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

void movie_header(Boxes& boxes, const MediaWindow& window) {
  const std::size_t mvhd = boxes.open_full("mvhd", 1, 0);
  boxes.u64(0);
  boxes.u64(0);
  boxes.u32(kMovieTimescale);
  boxes.u64(window.duration);
  boxes.u32(0x00010000);  // rate 1.0
  boxes.u16(0x0100);      // volume 1.0
  boxes.zeros(10);
  unity_matrix(boxes);
  boxes.zeros(24);
  boxes.u32(window.tracks.size() + 1);
  boxes.close(mvhd);
}

void track_header(Boxes& boxes, const WindowTrack& track, std::uint32_t id) {
  const std::size_t tkhd = boxes.open_full("tkhd", 1, 0x3 /* enabled, in movie */);
  boxes.u64(0);
  boxes.u64(0);
  boxes.u32(id);
  boxes.u32(0);
  boxes.u64(track.empty_before + track.shown);
  boxes.zeros(8);
  boxes.u16(0);  // layer
  boxes.u16(0);  // alternate group
  boxes.u16(track.info.handler == "soun" ? 0x0100 : 0);
  boxes.u16(0);
  unity_matrix(boxes);
  boxes.u32(track.info.width);
  boxes.u32(track.info.height);
  boxes.close(tkhd);
}

void edit_list(Boxes& boxes, const WindowTrack& track) {
  const std::size_t edts = boxes.open("edts");
  const std::size_t elst = boxes.open_full("elst", 1, 0);
  boxes.u32(track.empty_before > 0 ? 2 : 1);
  if (track.empty_before > 0) {
    boxes.u64(track.empty_before);
    boxes.u64(std::numeric_limits<std::uint64_t>::max());  // media time -1: nothing shown
    boxes.u32(0x00010000);
  }
  boxes.u64(track.shown);
  boxes.u64(track.media_start);
  boxes.u32(0x00010000);
  boxes.close(elst);
  boxes.close(edts);
}

// The progressive sample tables of one track (8.6 and 8.7): chunk offsets are relative to
// the first byte of media data and moved by `data_start`.
struct Chunks {
  std::vector<std::uint64_t> offsets;
  std::vector<std::uint32_t> samples;
};

void sample_tables(Boxes& boxes, const WindowTrack& track, const Chunks* chunks,
                   std::uint64_t data_start, bool wide_offsets) {
  const std::size_t stbl = boxes.open("stbl");
  boxes.bytes(track.info.stsd_box);
  const std::vector<std::uint32_t> durations =
      chunks != nullptr ? sample_durations(track, progressive_times(track))
                        : std::vector<std::uint32_t>{};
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
  if (chunks == nullptr) {
    for (const char* type : {"stsc", "stco"}) {
      box = boxes.open_full(type, 0, 0);
      boxes.u32(0);
      boxes.close(box);
    }
    box = boxes.open_full("stsz", 0, 0);
    boxes.u64(0);
    boxes.close(box);
    boxes.close(stbl);
    return;
  }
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
  for (std::size_t i = 0; i < chunks->samples.size(); ++i) {
    if (i > 0 && chunks->samples[i] == chunks->samples[i - 1]) continue;
    boxes.u32(i + 1);
    boxes.u32(chunks->samples[i]);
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
  boxes.u32(chunks->offsets.size());
  for (std::uint64_t offset : chunks->offsets) {
    boxes.put(data_start + offset, wide_offsets ? 8 : 4);
  }
  boxes.close(box);
  boxes.close(stbl);
}

void track_box(Boxes& boxes, const WindowTrack& track, std::uint32_t id, const Chunks* chunks,
               std::uint64_t data_start, bool wide_offsets) {
  const std::size_t trak = boxes.open("trak");
  track_header(boxes, track, id);
  if (chunks != nullptr) edit_list(boxes, track);
  const std::size_t mdia = boxes.open("mdia");
  const std::size_t mdhd = boxes.open_full("mdhd", 1, 0);
  boxes.u64(0);
  boxes.u64(0);
  boxes.u32(track.info.timescale);
  boxes.u64(chunks != nullptr ? media_duration(track) : 0);
  boxes.u16(0x55C4);  // "und", packed ISO 639-2/T
  boxes.u16(0);
  boxes.close(mdhd);
  boxes.bytes(track.info.hdlr_box);
  const std::size_t minf = boxes.open("minf");
  if (track.info.media_header_box.empty()) {
    const std::size_t nmhd = boxes.open_full("nmhd", 0, 0);
    boxes.close(nmhd);
  } else {
    boxes.bytes(track.info.media_header_box);
  }
  const std::size_t dinf = boxes.open("dinf");
  const std::size_t dref = boxes.open_full("dref", 0, 0);
  boxes.u32(1);
  const std::size_t url = boxes.open_full("url ", 0, 1 /* media in this file */);
  boxes.close(url);
  boxes.close(dref);
  boxes.close(dinf);
  sample_tables(boxes, track, chunks, data_start, wide_offsets);
  boxes.close(minf);
  boxes.close(mdia);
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

void media_data_header(Boxes& boxes, std::uint64_t payload) {
  if (payload + 8 > std::numeric_limits<std::uint32_t>::max()) {
    boxes.u32(1);
    boxes.bytes("mdat");
    boxes.u64(payload + 16);
    return;
  }
  boxes.u32(payload + 8);
  boxes.bytes("mdat");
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
  Boxes moof;
  const std::size_t moof_at = moof.open("moof");
  const std::size_t mfhd = moof.open_full("mfhd", 0, 0);
  moof.u32(sequence);
  moof.close(mfhd);
  std::vector<std::pair<std::size_t, std::uint64_t>> data_offsets;
  std::uint64_t data_bytes = 0;
  for (std::size_t t = 0; t < window.tracks.size(); ++t) {
    const auto [begin, end] = ranges[t];
    if (begin == end) continue;
    const auto& samples = window.tracks[t].samples;
    const std::size_t traf = moof.open("traf");
    const std::size_t tfhd = moof.open_full("tfhd", 0, kTfhdBaseIsMoof);
    moof.u32(t + 1);
    moof.close(tfhd);
    const std::size_t tfdt = moof.open_full("tfdt", 1, 0);
    moof.u64(timing[t].times[begin]);
    moof.close(tfdt);
    const std::size_t trun = moof.open_full("trun", 1, kTrunAllFields);
    moof.u32(end - begin);
    data_offsets.emplace_back(moof.out.size(), data_bytes);
    moof.u32(0);
    for (std::size_t i = begin; i < end; ++i) {
      moof.u32(timing[t].durations[i]);
      moof.u32(samples[i].size);
      moof.u32(samples[i].sync ? kSyncSampleFlags : kOtherSampleFlags);
      moof.u32(static_cast<std::uint32_t>(samples[i].composition_offset));
      data_bytes += samples[i].size;
    }
    moof.close(trun);
    moof.close(traf);
  }
  moof.close(moof_at);
  Boxes mdat;
  media_data_header(mdat, data_bytes);
  for (const auto& [at, before] : data_offsets) {
    moof.patch32(at, static_cast<std::uint32_t>(moof.out.size() + mdat.out.size() + before));
  }
  boxes.bytes(moof.out);
  boxes.bytes(mdat.out);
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
  movie_header(boxes, window);
  for (std::size_t t = 0; t < window.tracks.size(); ++t) {
    track_box(boxes, window.tracks[t], t + 1, nullptr, 0, false);
  }
  const std::size_t mvex = boxes.open("mvex");
  const std::size_t mehd = boxes.open_full("mehd", 1, 0);
  boxes.u64(window.duration);
  boxes.close(mehd);
  for (std::size_t t = 0; t < window.tracks.size(); ++t) {
    const std::size_t trex = boxes.open_full("trex", 0, 0);
    boxes.u32(t + 1);
    boxes.u32(1);
    boxes.zeros(12);
    boxes.close(trex);
  }
  boxes.close(mvex);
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
    movie_header(boxes, window);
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
