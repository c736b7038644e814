#include "standin/recorded_mp4.hpp"

#include <cstdlib>
#include <limits>
#include <optional>
#include <string_view>

#include "standin/mp4_box_view.hpp"

namespace standin {
namespace {

// The movie box and each movie fragment box are read whole; a recorder's header or fragment
// header is a few kilobytes, so anything larger is not a recording we can serve.
constexpr std::uint64_t kMaxHeaderBox = 64ull << 20;
// Our recorder writes a video and an audio track; other muxers a few more. The cap keeps a
// movie made of tiny track boxes from growing the track table with the file.
constexpr std::size_t kMaxTracks = 16;
// A fragment holds one part (about a second) of media; a million samples is hours of video
// at any frame rate. Run boxes whose samples all take the defaults have no per-sample bytes,
// so their counts are bounded by this rather than by the box's size.
constexpr std::uint64_t kMaxFragmentSamples = 1u << 20;
// One part of a recording (about a second) is a few megabytes even at high bit rates; a
// served fragment finds its data through 32-bit signed offsets from its own start.
constexpr std::uint64_t kMaxFragmentData = 1ull << 30;
// Decode times past this many seconds (about three years) are no recording's; the cap keeps
// conversions to microseconds far from overflowing.
constexpr std::uint64_t kMaxMediaSeconds = 100'000'000;

// Fields of the track fragment header (tfhd) and run (trun) boxes, ISO/IEC 14496-12 8.8.7
// and 8.8.8.
constexpr std::uint32_t kTfhdBaseDataOffset = 0x1;
constexpr std::uint32_t kTfhdSampleDescriptionIndex = 0x2;
constexpr std::uint32_t kTfhdDefaultDuration = 0x8;
constexpr std::uint32_t kTfhdDefaultSize = 0x10;
constexpr std::uint32_t kTfhdDefaultFlags = 0x20;
constexpr std::uint32_t kTfhdDefaultBaseIsMoof = 0x20000;
constexpr std::uint32_t kTrunDataOffset = 0x1;
constexpr std::uint32_t kTrunFirstSampleFlags = 0x4;
constexpr std::uint32_t kTrunDuration = 0x100;
constexpr std::uint32_t kTrunSize = 0x200;
constexpr std::uint32_t kTrunFlags = 0x400;
constexpr std::uint32_t kTrunCompositionOffset = 0x800;
// sample_is_non_sync_sample within the sample flags (8.8.3.1).
constexpr std::uint32_t kSampleIsNonSync = 0x10000;

// Bytes of a sample entry before its child boxes: the SampleEntry fields (8), then those of
// a VisualSampleEntry (70) or a version 0 AudioSampleEntry (20), ISO/IEC 14496-12 8.5.2.2
// and 12.2.3.2.
constexpr std::size_t kVisualEntryFields = 8 + 70;
constexpr std::size_t kAudioEntryFields = 8 + 20;

struct TrakFields {
  Mp4Track track;
  bool has_mdhd = false;
  // The empty edit the track's edit list opens with, in movie time: the track starts that
  // much later than the movie.
  std::uint64_t empty_edit = 0;
};

// Skips a full box's version-dependent creation and modification times and returns the
// version.
std::uint64_t skip_times(BoxView& view) {
  const auto version = view.read(1);
  view.skip(3 + (version == 1 ? 16 : 8));
  return version;
}

void read_tkhd(std::string_view payload, Mp4Track& track) {
  BoxView view(payload);
  const auto version = skip_times(view);
  track.id = static_cast<std::uint32_t>(view.read(4));
  // reserved, duration, reserved[2], layer, alternate group, volume, reserved, matrix
  view.skip(4 + (version == 1 ? 8 : 4) + 8 + 2 + 2 + 2 + 2 + 36);
  track.width = static_cast<std::uint32_t>(view.read(4));
  track.height = static_cast<std::uint32_t>(view.read(4));
}

std::optional<std::size_t> entry_fields(std::string_view handler, std::string_view payload) {
  if (handler == "vide") return kVisualEntryFields;
  // A QuickTime sound entry of version 1 or 2 has more fields than the version 0 one.
  if (handler == "soun" && payload.size() >= 10 && payload[8] == 0 && payload[9] == 0) {
    return kAudioEntryFields;
  }
  return std::nullopt;
}

// One sample entry without its bit rate box (btrt, 8.5.2.2): the muxer measures its figures
// from each file's own media, so every segment of one stream carries other ones. An entry
// whose layout is not known here, or whose children do not fill it, is kept whole.
std::string entry_without_bit_rate(std::string_view handler, std::string_view type,
                                   std::string_view payload, std::string_view entry) {
  const auto fields = entry_fields(handler, payload);
  if (!fields || payload.size() < *fields) return std::string(entry);
  std::string kept = std::string(type) + std::string(payload.substr(0, *fields));
  std::size_t walked = *fields;
  for_each_box(payload.substr(*fields),
               [&](std::string_view child, std::string_view, std::string_view box) {
                 walked += box.size();
                 if (child != "btrt") kept += box;
               });
  return walked == payload.size() ? kept : std::string(entry);
}

std::string without_bit_rates(std::string_view stsd, std::string_view handler) {
  // The box header, version and flags, and the entry count; the sizes of the box and its
  // entries count bit rate boxes, so they are left out.
  constexpr std::size_t kStsdFields = 8 + 8;
  if (stsd.size() < kStsdFields) return std::string(stsd);
  std::string setup(stsd.substr(4, kStsdFields - 4));
  for_each_box(stsd.substr(kStsdFields),
               [&](std::string_view type, std::string_view payload, std::string_view entry) {
                 setup += entry_without_bit_rate(handler, type, payload, entry);
               });
  return setup;
}

void read_minf(std::string_view minf, Mp4Track& track) {
  for_each_box(minf, [&](std::string_view type, std::string_view payload, std::string_view box) {
    if (type == "vmhd" || type == "smhd" || type == "nmhd" || type == "sthd") {
      track.media_header_box = box;
    } else if (type == "stbl") {
      for_each_box(payload, [&](std::string_view inner, std::string_view, std::string_view whole) {
        if (inner == "stsd") track.stsd_box = whole;
      });
    }
  });
}

// The duration of the empty edit an edit list (8.6.6) opens with, or 0.
std::uint64_t empty_edit(std::string_view edts) {
  std::string_view elst;
  for_each_box(edts, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type == "elst") elst = payload;
  });
  BoxView view(elst);
  const auto version = view.read(1);
  view.skip(3);
  if (view.read(4) == 0) return 0;
  const std::uint64_t duration = view.read(version == 1 ? 8 : 4);
  const std::uint64_t media_time = view.read(version == 1 ? 8 : 4);
  const std::uint64_t empty = version == 1 ? std::numeric_limits<std::uint64_t>::max()
                                           : std::numeric_limits<std::uint32_t>::max();
  return !view.bad() && media_time == empty ? duration : 0;
}

TrakFields read_trak(std::string_view trak) {
  TrakFields fields;
  for_each_box(trak, [&](std::string_view type, std::string_view payload, std::string_view) {
    if (type == "tkhd") read_tkhd(payload, fields.track);
    if (type == "edts") fields.empty_edit = empty_edit(payload);
    if (type != "mdia") return;
    for_each_box(payload, [&](std::string_view inner, std::string_view body, std::string_view box) {
      if (inner == "mdhd") {
        BoxView view(body);
        skip_times(view);
        fields.track.timescale = static_cast<std::uint32_t>(view.read(4));
        fields.has_mdhd = !view.bad();
      } else if (inner == "hdlr" && body.size() >= 12) {
        fields.track.hdlr_box = box;
        fields.track.handler = body.substr(8, 4);
      } else if (inner == "minf") {
        read_minf(body, fields.track);
      }
    });
  });
  return fields;
}

}  // namespace

std::expected<RecordedMp4, std::string> RecordedMp4::open(const std::filesystem::path& file) {
  RecordedMp4 mp4;
  mp4.in_.open(file, std::ios::binary);
  if (!mp4.in_) return std::unexpected("cannot open " + file.string());
  mp4.in_.seekg(0, std::ios::end);
  mp4.file_size_ = static_cast<std::uint64_t>(mp4.in_.tellg());
  while (mp4.file_size_ - mp4.at_ >= 8) {
    const auto box = mp4.box_header_at(mp4.at_);
    if (!box) break;
    const auto [type, size, header_size] = *box;
    if (type == "moof") break;
    if (type == "moov") {
      auto payload = mp4.read_box_at(mp4.at_, size, header_size);
      if (!payload) return std::unexpected("the movie box cannot be read");
      if (auto read = mp4.read_moov(*payload); !read) return std::unexpected(read.error());
      mp4.at_ += size;
      return mp4;
    }
    mp4.at_ += size;
  }
  return std::unexpected("no movie box before the first fragment");
}

std::optional<RecordedMp4::BoxHeader> RecordedMp4::box_header_at(std::uint64_t at) {
  char header[16];
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(at));
  if (!in_.read(header, 8)) return std::nullopt;
  BoxHeader box{std::string(header + 4, 4), BoxView(std::string_view(header, 4)).read(4), 8};
  if (box.size == 1) {
    if (!in_.read(header + 8, 8)) return std::nullopt;
    box.size = BoxView(std::string_view(header + 8, 8)).read(8);
    box.header_size = 16;
  } else if (box.size == 0) {
    box.size = file_size_ - at;
  }
  // A box reaching past the end of the file is not complete yet.
  if (box.size < box.header_size || box.size > file_size_ - at) return std::nullopt;
  return box;
}

std::optional<std::string> RecordedMp4::read_box_at(std::uint64_t at, std::uint64_t size,
                                                    std::uint64_t header_size) {
  if (size > kMaxHeaderBox) return std::nullopt;
  std::string payload(size - header_size, '\0');
  in_.clear();
  in_.seekg(static_cast<std::streamoff>(at + header_size));
  if (!in_.read(payload.data(), static_cast<std::streamsize>(payload.size()))) {
    return std::nullopt;
  }
  return payload;
}

std::expected<void, std::string> RecordedMp4::read_moov(const std::string& payload) {
  std::optional<std::string> problem;
  bool has_mvex = false;
  std::vector<std::pair<std::uint32_t, TrackDefaults>> trex;
  std::uint32_t movie_timescale = 0;
  std::vector<std::uint64_t> empty_edits;
  for_each_box(payload, [&](std::string_view type, std::string_view body, std::string_view) {
    if (problem) return;
    if (type == "mvhd") {
      BoxView view(body);
      skip_times(view);
      movie_timescale = static_cast<std::uint32_t>(view.read(4));
    } else if (type == "trak") {
      TrakFields fields = read_trak(body);
      const Mp4Track& track = fields.track;
      if (tracks_.size() == kMaxTracks) {
        problem = "more than " + std::to_string(kMaxTracks) + " tracks";
      } else if (track.id == 0 || !fields.has_mdhd || track.timescale == 0 ||
                 track.stsd_box.empty() || track.hdlr_box.empty()) {
        problem = "a track without an identifier, timescale or sample description";
      } else {
        for (const auto& other : tracks_) {
          if (other.id == track.id) problem = "two tracks with one identifier";
        }
      }
      if (!problem) {
        fields.track.decoder_setup = without_bit_rates(track.stsd_box, track.handler);
        tracks_.push_back(std::move(fields.track));
        empty_edits.push_back(fields.empty_edit);
      }
    } else if (type == "mvex") {
      has_mvex = true;
      for_each_box(body, [&](std::string_view inner, std::string_view box, std::string_view) {
        if (inner != "trex") return;
        BoxView view(box);
        view.skip(4);
        const auto id = static_cast<std::uint32_t>(view.read(4));
        view.skip(4);
        TrackDefaults defaults;
        defaults.duration = static_cast<std::uint32_t>(view.read(4));
        defaults.size = static_cast<std::uint32_t>(view.read(4));
        defaults.flags = static_cast<std::uint32_t>(view.read(4));
        if (!view.bad()) trex.emplace_back(id, defaults);
      });
    }
  });
  if (problem) return std::unexpected(*problem);
  if (tracks_.empty()) return std::unexpected("the movie has no tracks");
  if (!has_mvex) return std::unexpected("the movie is not fragmented");
  defaults_.assign(tracks_.size(), TrackDefaults{});
  next_decode_time_.assign(tracks_.size(), 0);
  for (std::size_t i = 0; i < tracks_.size(); ++i) {
    // Edits are in movie time; without a movie timescale there is none to apply.
    if (movie_timescale == 0) {
      delays_.push_back(0);
      continue;
    }
    if (empty_edits[i] / movie_timescale > kMaxMediaSeconds) {
      return std::unexpected("a track that starts beyond any recording");
    }
    // In whole seconds and the rest, so that no product leaves 64 bits.
    const std::uint64_t timescale = tracks_[i].timescale;
    delays_.push_back(empty_edits[i] / movie_timescale * timescale +
                      empty_edits[i] % movie_timescale * timescale / movie_timescale);
  }
  for (const auto& [id, defaults] : trex) {
    for (std::size_t i = 0; i < tracks_.size(); ++i) {
      if (tracks_[i].id == id) defaults_[i] = defaults;
    }
  }
  return {};
}

std::expected<std::optional<Mp4Fragment>, std::string> RecordedMp4::next_fragment() {
  while (file_size_ - at_ >= 8) {
    const auto box = box_header_at(at_);
    if (!box) return std::nullopt;
    const auto [type, size, header_size] = *box;
    const std::uint64_t moof_start = at_;
    at_ += size;
    if (type != "moof") continue;
    auto payload = read_box_at(moof_start, size, header_size);
    if (!payload) return std::unexpected("a movie fragment box cannot be read");
    Mp4Fragment fragment(tracks_.size());
    std::uint64_t next_data_offset = moof_start;
    std::optional<std::string> problem;
    bool complete = true;
    for_each_box(*payload, [&](std::string_view inner, std::string_view body, std::string_view) {
      if (inner != "traf" || problem || !complete) return;
      auto read = read_traf(body, moof_start, next_data_offset, fragment);
      if (!read) problem = read.error();
      // Samples past the end of the file: the fragment's media data is still being written.
      if (read && next_data_offset > file_size_) complete = false;
    });
    if (problem) return std::unexpected(*problem);
    if (!complete) return std::nullopt;
    std::uint64_t data = 0;
    for (const auto& samples : fragment) {
      for (const auto& sample : samples) data += sample.size;
    }
    if (data > kMaxFragmentData) return std::unexpected("a movie fragment of over a gigabyte");
    return fragment;
  }
  return std::nullopt;
}

std::expected<void, std::string> RecordedMp4::read_traf(std::string_view traf,
                                                        std::uint64_t moof_start,
                                                        std::uint64_t& next_data_offset,
                                                        Mp4Fragment& fragment) {
  std::optional<TrafState> state;
  std::optional<std::string> problem;
  for_each_box(traf, [&](std::string_view type, std::string_view body, std::string_view) {
    if (problem) return;
    BoxView view(body);
    const auto version = view.read(1);
    const auto flags = static_cast<std::uint32_t>(view.read(3));
    if (type == "tfhd") {
      auto header = read_tfhd(view, flags, moof_start, next_data_offset);
      if (!header) {
        problem = header.error();
      } else {
        state = *header;
      }
    } else if (type == "tfdt" && state) {
      state->decode_time = view.read(version == 1 ? 8 : 4);
    } else if (type == "trun") {
      if (!state) {
        problem = "a track fragment run before its header";
        return;
      }
      if (auto run = read_trun(view, version, flags, *state, fragment[state->index]); !run) {
        problem = run.error();
      }
    }
  });
  if (problem) return std::unexpected(*problem);
  if (state) {
    next_data_offset = state->data_end;
    next_decode_time_[state->index] = state->decode_time;
  }
  return {};
}

std::expected<RecordedMp4::TrafState, std::string> RecordedMp4::read_tfhd(
    BoxView& view, std::uint32_t flags, std::uint64_t moof_start, std::uint64_t next_data_offset) {
  const auto id = static_cast<std::uint32_t>(view.read(4));
  TrafState state;
  std::size_t index = 0;
  while (index < tracks_.size() && tracks_[index].id != id) ++index;
  if (index == tracks_.size()) return std::unexpected("a fragment of a track the movie lacks");
  state.index = index;
  state.defaults = defaults_[index];
  state.decode_time = next_decode_time_[index];
  // Without an explicit base, the first track fragment's data is found from the start of
  // the movie fragment and each later one's after the data of the one before (8.8.7.1).
  state.base = (flags & kTfhdDefaultBaseIsMoof) ? moof_start : next_data_offset;
  if (flags & kTfhdBaseDataOffset) state.base = view.read(8);
  if (flags & kTfhdSampleDescriptionIndex) view.skip(4);
  if (flags & kTfhdDefaultDuration)
    state.defaults.duration = static_cast<std::uint32_t>(view.read(4));
  if (flags & kTfhdDefaultSize) state.defaults.size = static_cast<std::uint32_t>(view.read(4));
  if (flags & kTfhdDefaultFlags) state.defaults.flags = static_cast<std::uint32_t>(view.read(4));
  if (view.bad()) return std::unexpected("a track fragment header cut short");
  state.data_end = state.base;
  return state;
}

std::expected<void, std::string> RecordedMp4::read_trun(BoxView& view, std::uint64_t version,
                                                        std::uint32_t flags, TrafState& state,
                                                        std::vector<Mp4Sample>& samples) {
  const std::uint64_t count = view.read(4);
  std::uint64_t data = state.data_end;
  if (flags & kTrunDataOffset) {
    const auto offset = static_cast<std::int32_t>(view.read(4));
    const auto magnitude = static_cast<std::uint64_t>(std::abs(static_cast<std::int64_t>(offset)));
    if (offset < 0 && magnitude > state.base) return std::unexpected("a run before the file");
    data = offset < 0 ? state.base - magnitude : state.base + magnitude;
  }
  std::optional<std::uint32_t> first_flags;
  if (flags & kTrunFirstSampleFlags) first_flags = static_cast<std::uint32_t>(view.read(4));
  const std::uint64_t per_sample =
      4 * (((flags & kTrunDuration) != 0) + ((flags & kTrunSize) != 0) +
           ((flags & kTrunFlags) != 0) + ((flags & kTrunCompositionOffset) != 0));
  if (view.bad() || count > kMaxFragmentSamples || count * per_sample > view.left()) {
    return std::unexpected("a track fragment run longer than its box");
  }
  const Mp4Track& track = tracks_[state.index];
  // Audio frames each decode on their own whatever their flags say.
  const bool all_sync = track.handler != "vide";
  for (std::uint64_t i = 0; i < count; ++i) {
    if (state.decode_time / track.timescale > kMaxMediaSeconds) {
      return std::unexpected("a decode time beyond any recording");
    }
    Mp4Sample sample;
    sample.decode_time = state.decode_time + delays_[state.index];
    sample.duration = (flags & kTrunDuration) ? static_cast<std::uint32_t>(view.read(4))
                                              : state.defaults.duration;
    sample.size =
        (flags & kTrunSize) ? static_cast<std::uint32_t>(view.read(4)) : state.defaults.size;
    std::uint32_t sample_flags = (i == 0 && first_flags) ? *first_flags : state.defaults.flags;
    if (flags & kTrunFlags) sample_flags = static_cast<std::uint32_t>(view.read(4));
    sample.sync = all_sync || !(sample_flags & kSampleIsNonSync);
    if (flags & kTrunCompositionOffset) {
      const std::uint64_t offset = view.read(4);
      // Version 0 offsets are unsigned; one that does not fit a signed field is no frame's.
      if (version == 0 && offset > std::numeric_limits<std::int32_t>::max()) {
        return std::unexpected("a composition offset out of range");
      }
      sample.composition_offset = static_cast<std::int32_t>(static_cast<std::uint32_t>(offset));
    }
    sample.offset = data;
    if (sample.size > file_size_ || data > file_size_ - sample.size) {
      // The media data is still being written: the fragment is not complete yet.
      state.data_end = file_size_ + 1;
      return {};
    }
    data += sample.size;
    state.decode_time += sample.duration;
    samples.push_back(sample);
  }
  state.data_end = data;
  return {};
}

}  // namespace standin
