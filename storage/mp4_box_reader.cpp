#include "storage/mp4_box_reader.hpp"

#include <algorithm>
#include <cstring>
#include <limits>

namespace xelvo {

namespace {

// Room for the box header that follows a fragment (a 64-bit size included).
constexpr std::uint64_t kNextHeaderRoom = 16;

// No muxer writes more tracks than this; the cap keeps a file made of tiny trak boxes
// from growing the track table with the file's size.
constexpr std::size_t kMaxTracks = 1024;

// The reader descends only along fixed paths (moov/trak/mdia/mdhd is the deepest), so the
// nesting depth is bounded by this structure and no recursion follows the file's shape.

constexpr std::uint32_t fourcc(const char (&code)[5]) {
  return (static_cast<std::uint32_t>(static_cast<unsigned char>(code[0])) << 24) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[1])) << 16) |
         (static_cast<std::uint32_t>(static_cast<unsigned char>(code[2])) << 8) |
         static_cast<std::uint32_t>(static_cast<unsigned char>(code[3]));
}

std::string fourcc_text(std::uint32_t type) {
  std::string text(4, '?');
  for (int i = 0; i < 4; ++i) {
    const auto c = static_cast<char>((type >> (24 - 8 * i)) & 0xFF);
    if (c >= 0x20 && c <= 0x7E) text[static_cast<std::size_t>(i)] = c;
  }
  return text;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (static_cast<std::uint32_t>(p[0]) << 24) | (static_cast<std::uint32_t>(p[1]) << 16) |
         (static_cast<std::uint32_t>(p[2]) << 8) | static_cast<std::uint32_t>(p[3]);
}

std::uint64_t be64(const std::uint8_t* p) {
  return (static_cast<std::uint64_t>(be32(p)) << 32) | be32(p + 4);
}

struct Box {
  std::uint32_t type = 0;
  std::uint64_t start = 0;
  std::uint64_t payload = 0;  // first byte after the header
  std::uint64_t end = 0;      // one past the last byte the box declares
};

struct TrackExtends {
  std::uint32_t track_id;
  std::uint32_t default_sample_duration;
};

class Parser {
 public:
  Parser(Mp4Input& input, std::uint64_t length) : reader_(input, length) {}

  Mp4ReadOutcome run() {
    Mp4ReadOutcome outcome;
    outcome.ok = walk_top_level();
    if (outcome.ok && !has_ftyp_) {
      outcome.ok = false;
      error_ = "no file type box (ftyp)";
    } else if (outcome.ok && !has_moov_) {
      outcome.ok = false;
      error_ = "no movie box (moov)";
    }
    if (!outcome.ok) outcome.error = std::move(error_);
    outcome.durations = std::move(durations_);
    return outcome;
  }

 private:
  bool fail(std::string message) {
    error_ = std::move(message);
    return false;
  }

  bool read(std::uint64_t offset, void* out, std::size_t size) {
    return reader_.read(offset, out, size, error_);
  }

  enum class Header { kRead, kCutOff, kFailed };

  // ISO/IEC 14496-12 4.2: size, type, then a 64-bit largesize when size is 1 and a 16-byte
  // usertype for 'uuid'; size 0 runs to the end of the enclosing space. A box that runs past
  // `limit` is a fault inside a parent; at the top level (`may_be_cut`) it is the file's
  // last box, cut off by the end of a file still being written or cut short by a crash,
  // and is answered kCutOff without a failure.
  Header read_header(std::uint64_t offset, std::uint64_t limit, bool may_be_cut, Box& box) {
    const std::uint64_t room = limit - offset;
    const auto cut_short = [&](std::string message) {
      if (may_be_cut) return Header::kCutOff;
      fail(std::move(message));
      return Header::kFailed;
    };
    if (room < 8)
      return cut_short("box header at offset " + std::to_string(offset) + " is cut short");
    std::uint8_t head[16];
    if (!read(offset, head, 8)) return Header::kFailed;
    const std::uint32_t size32 = be32(head);
    box.type = be32(head + 4);
    box.start = offset;
    const std::string named =
        "box `" + fourcc_text(box.type) + "` at offset " + std::to_string(offset);
    std::uint64_t header = 8;
    std::uint64_t size = size32;
    if (size32 == 1) {
      if (room < 16) return cut_short(named + " is cut short in its header");
      if (!read(offset + 8, head + 8, 8)) return Header::kFailed;
      size = be64(head + 8);
      header = 16;
    } else if (size32 == 0) {
      size = room;
    }
    if (box.type == fourcc("uuid")) header += 16;
    if (size < header) {
      fail(named + " declares " + std::to_string(size) + " bytes, less than its header");
      return Header::kFailed;
    }
    if (size > room) return cut_short(named + " runs past the end of its parent");
    box.payload = offset + header;
    box.end = offset + size;  // size <= room here, so no overflow
    return Header::kRead;
  }

  // Calls `visit(child)` for every child box of `parent` from `first` on.
  template <class Visit>
  bool for_each_child(const Box& parent, std::uint64_t first, Visit visit) {
    std::uint64_t offset = first;
    while (offset < parent.end) {
      Box child;
      if (read_header(offset, parent.end, false, child) != Header::kRead) return false;
      if (!visit(child)) return false;
      offset = child.end;
    }
    return true;
  }

  // A full box (14496-12 4.2): one version byte and 24 flag bits before its fields.
  bool read_version_and_flags(const Box& box, std::uint8_t& version, std::uint32_t& flags) {
    if (!need(box, box.payload, 4)) return false;
    std::uint8_t head[4];
    if (!read(box.payload, head, 4)) return false;
    version = head[0];
    flags = be32(head) & 0x00FFFFFF;
    return true;
  }

  // The first `size` bytes after a full box's version and flags.
  bool read_fields(const Box& box, std::uint8_t* fields, std::size_t size) {
    return need(box, box.payload + 4, size) && read(box.payload + 4, fields, size);
  }

  // The last box may be cut off by the end of the file: the complete boxes before it give
  // the duration, as players read such a file, and a cut-off fragment counts nothing of its
  // own. A cut-off file type or movie box leaves no metadata to read and fails.
  bool walk_top_level() {
    const std::uint64_t length = reader_.length();
    std::uint64_t offset = 0;
    while (offset < length) {
      Box box;
      const Header header = read_header(offset, length, true, box);
      if (header == Header::kFailed) return false;
      if (header == Header::kCutOff) {
        // box.type stays 0 when not even the type was there to read.
        if (box.type == fourcc("ftyp") || box.type == fourcc("moov")) {
          return fail("box `" + fourcc_text(box.type) + "` at offset " + std::to_string(offset) +
                      " is cut short by the end of the file");
        }
        return true;
      }
      if (!parse_top_level_box(box)) return false;
      offset = box.end;
    }
    return true;
  }

  bool parse_top_level_box(const Box& box) {
    if (box.type == fourcc("ftyp")) return parse_ftyp(box);
    if (box.type == fourcc("moov")) return parse_moov(box);
    if (box.type == fourcc("emsg")) return parse_emsg(box);
    if (box.type != fourcc("moof")) return true;
    if (!parse_moof(box)) return false;
    reader_.set_refill_size(box.end - box.start + kNextHeaderRoom);
    return true;
  }

  // 4.3: major_brand and minor_version, then compatible brands.
  bool parse_ftyp(const Box& box) {
    if (box.end - box.payload < 8) {
      return fail("file type box at offset " + std::to_string(box.start) + " is too short");
    }
    has_ftyp_ = true;
    return true;
  }

  bool parse_moov(const Box& box) {
    if (has_moov_) return fail("a second movie box at offset " + std::to_string(box.start));
    has_moov_ = true;
    std::vector<TrackExtends> extends;
    const bool ok = for_each_child(box, box.payload, [&](const Box& child) {
      if (child.type == fourcc("mvhd")) return parse_mvhd(child);
      if (child.type == fourcc("trak")) return parse_trak(child);
      if (child.type == fourcc("mvex")) return parse_mvex(child, extends);
      return true;
    });
    if (!ok) return false;
    for (const TrackExtends& entry : extends) {
      for (Mp4Track& track : durations_.tracks) {
        if (track.id == entry.track_id)
          track.default_sample_duration = entry.default_sample_duration;
      }
    }
    return true;
  }

  // 8.2.2: creation and modification times, timescale, duration; 64-bit in version 1. A
  // duration that "cannot be determined" is all ones (8.2.2.3): no duration, as 0 is.
  bool parse_mvhd(const Box& box) {
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    if (!read_version_and_flags(box, version, flags)) return false;
    std::uint8_t fields[28];
    std::uint64_t unknown = 0;
    if (version == 1) {
      if (!read_fields(box, fields, 28)) return false;
      durations_.movie_timescale = be32(fields + 16);
      durations_.movie_duration = be64(fields + 20);
      unknown = std::numeric_limits<std::uint64_t>::max();
    } else if (version == 0) {
      if (!read_fields(box, fields, 16)) return false;
      durations_.movie_timescale = be32(fields + 8);
      durations_.movie_duration = be32(fields + 12);
      unknown = std::numeric_limits<std::uint32_t>::max();
    } else {
      return fail("movie header version " + std::to_string(version) + " is not supported");
    }
    if (durations_.movie_duration == unknown) durations_.movie_duration = 0;
    return true;
  }

  bool parse_trak(const Box& box) {
    Mp4Track track;
    bool has_header = false;
    const bool ok = for_each_child(box, box.payload, [&](const Box& child) {
      if (child.type == fourcc("tkhd")) {
        has_header = true;
        return parse_tkhd(child, track.id);
      }
      if (child.type == fourcc("mdia")) {
        return for_each_child(child, child.payload, [&](const Box& media) {
          if (media.type == fourcc("mdhd")) return parse_mdhd(media, track.media_timescale);
          return true;
        });
      }
      return true;
    });
    if (!ok) return false;
    if (!has_header) {
      return fail("track box at offset " + std::to_string(box.start) + " has no track header");
    }
    for (const Mp4Track& known : durations_.tracks) {
      if (known.id == track.id)
        return fail("track " + std::to_string(track.id) + " is declared twice");
    }
    if (durations_.tracks.size() >= kMaxTracks) {
      return fail("more than " + std::to_string(kMaxTracks) + " tracks");
    }
    durations_.tracks.push_back(track);
    return true;
  }

  // 8.3.2 and 8.4.2: creation and modification times (64-bit in version 1), then the
  // field wanted (track_ID of tkhd, timescale of mdhd).
  bool read_field_after_times(const Box& box, const char* what, std::uint32_t& value) {
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    if (!read_version_and_flags(box, version, flags)) return false;
    if (version > 1) {
      return fail(std::string(what) + " version " + std::to_string(version) + " is not supported");
    }
    const std::size_t at = version == 1 ? 16 : 8;
    std::uint8_t fields[20];
    if (!read_fields(box, fields, at + 4)) return false;
    value = be32(fields + at);
    return true;
  }

  bool parse_tkhd(const Box& box, std::uint32_t& id) {
    if (!read_field_after_times(box, "track header", id)) return false;
    if (id == 0) {
      return fail("track header at offset " + std::to_string(box.start) +
                  " has track identifier 0");
    }
    return true;
  }

  bool parse_mdhd(const Box& box, std::uint32_t& timescale) {
    return read_field_after_times(box, "media header", timescale);
  }

  // 8.8.3: track_ID, default_sample_description_index, default_sample_duration, ...
  bool parse_mvex(const Box& box, std::vector<TrackExtends>& extends) {
    return for_each_child(box, box.payload, [&](const Box& child) {
      if (child.type != fourcc("trex")) return true;
      std::uint8_t version = 0;
      std::uint32_t flags = 0;
      std::uint8_t fields[12];
      if (!read_version_and_flags(child, version, flags) || !read_fields(child, fields, 12)) {
        return false;
      }
      if (extends.size() >= kMaxTracks) {
        return fail("more than " + std::to_string(kMaxTracks) + " track extends boxes");
      }
      extends.push_back(TrackExtends{be32(fields), be32(fields + 8)});
      return true;
    });
  }

  bool parse_moof(const Box& box) {
    return for_each_child(box, box.payload, [&](const Box& child) {
      if (child.type == fourcc("traf")) return parse_traf(child);
      return true;
    });
  }

  Mp4Track* find_track(std::uint32_t id) {
    for (Mp4Track& track : durations_.tracks) {
      if (track.id == id) return &track;
    }
    return nullptr;
  }

  // 8.8.6 and 8.8.8: the tfhd comes first in a traf; each trun adds its samples' durations.
  bool parse_traf(const Box& box) {
    Mp4Track* track = nullptr;
    std::uint32_t default_duration = 0;
    return for_each_child(box, box.payload, [&](const Box& child) {
      if (child.type == fourcc("tfhd")) {
        if (track != nullptr) {
          return fail("a second track fragment header at offset " + std::to_string(child.start));
        }
        return parse_tfhd(child, track, default_duration);
      }
      if (child.type == fourcc("trun")) {
        if (track == nullptr) {
          return fail("track fragment run at offset " + std::to_string(child.start) +
                      " comes before its track fragment header");
        }
        return parse_trun(child, *track, default_duration);
      }
      return true;
    });
  }

  bool parse_tfhd(const Box& box, Mp4Track*& track, std::uint32_t& default_duration) {
    constexpr std::uint32_t kBaseDataOffset = 0x000001;
    constexpr std::uint32_t kSampleDescriptionIndex = 0x000002;
    constexpr std::uint32_t kDefaultSampleDuration = 0x000008;
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint8_t fields[20];
    if (!read_version_and_flags(box, version, flags) || !read_fields(box, fields, 4)) {
      return false;
    }
    const std::uint32_t id = be32(fields);
    track = find_track(id);
    if (track == nullptr) {
      return fail("fragment of track " + std::to_string(id) +
                  ", which the movie box does not declare");
    }
    default_duration = track->default_sample_duration;
    if ((flags & kDefaultSampleDuration) == 0) return true;
    std::size_t at = 4;
    if (flags & kBaseDataOffset) at += 8;
    if (flags & kSampleDescriptionIndex) at += 4;
    if (!read_fields(box, fields, at + 4)) return false;
    default_duration = be32(fields + at);
    return true;
  }

  bool parse_trun(const Box& box, Mp4Track& track, std::uint32_t default_duration) {
    constexpr std::uint32_t kDataOffset = 0x000001;
    constexpr std::uint32_t kFirstSampleFlags = 0x000004;
    constexpr std::uint32_t kSampleDuration = 0x000100;
    constexpr std::uint32_t kPerSampleFields = 0x000F00;
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    std::uint8_t fields[4];
    if (!read_version_and_flags(box, version, flags) || !read_fields(box, fields, 4)) {
      return false;
    }
    const std::uint32_t sample_count = be32(fields);
    if ((flags & kSampleDuration) == 0) {
      add_fragment_duration(track, static_cast<std::uint64_t>(sample_count) * default_duration);
      return true;
    }
    std::uint64_t at = box.payload + 8;
    if (flags & kDataOffset) at += 4;
    if (flags & kFirstSampleFlags) at += 4;
    // Each per-sample field is 4 bytes; the duration is the first of them.
    const std::uint64_t entry_size =
        4u * static_cast<std::uint64_t>(__builtin_popcount(flags & kPerSampleFields));
    if (at > box.end || sample_count > (box.end - at) / entry_size) {
      return fail("track fragment run at offset " + std::to_string(box.start) + " lists " +
                  std::to_string(sample_count) + " samples, more than its box holds");
    }
    // At most 2^32 samples of 2^32 units each: the sum cannot overflow.
    std::uint64_t sum = 0;
    const std::uint64_t table_size = sample_count * entry_size;
    const std::uint64_t chunk_limit = kMp4BufferSize / entry_size * entry_size;
    for (std::uint64_t done = 0; done < table_size;) {
      const auto chunk = static_cast<std::size_t>(std::min(table_size - done, chunk_limit));
      const std::uint8_t* entries = reader_.view(at + done, chunk, error_);
      if (entries == nullptr) return false;
      for (std::size_t i = 0; i < chunk; i += entry_size) sum += be32(entries + i);
      done += chunk;
    }
    add_fragment_duration(track, sum);
    return true;
  }

  // 14496-12 (2022) 8.10 / DASH event message: version 0 carries two strings then four
  // 32-bit fields; version 1 the fields (presentation_time 64-bit) then the two strings.
  bool parse_emsg(const Box& box) {
    std::uint8_t version = 0;
    std::uint32_t flags = 0;
    if (!read_version_and_flags(box, version, flags)) return false;
    std::uint64_t at = box.payload + 4;
    if (version == 0) {
      if (!skip_string(box, at) || !skip_string(box, at)) return false;
      return need(box, at, 16);
    }
    if (version == 1) {
      if (!need(box, at, 20)) return false;
      at += 20;
      return skip_string(box, at) && skip_string(box, at);
    }
    return fail("event message version " + std::to_string(version) + " is not supported");
  }

  bool need(const Box& box, std::uint64_t at, std::uint64_t size) {
    if (at > box.end || box.end - at < size) {
      return fail("box `" + fourcc_text(box.type) + "` at offset " + std::to_string(box.start) +
                  " is too short for its fields");
    }
    return true;
  }

  // A null-terminated UTF-8 string inside `box`, starting at `at`: searched a buffer at a
  // time, so a long string costs a read per buffer and not one per byte.
  bool skip_string(const Box& box, std::uint64_t& at) {
    while (at < box.end) {
      const auto chunk =
          static_cast<std::size_t>(std::min<std::uint64_t>(box.end - at, kMp4BufferSize));
      const std::uint8_t* bytes = reader_.view(at, chunk, error_);
      if (bytes == nullptr) return false;
      if (const void* nul = std::memchr(bytes, 0, chunk); nul != nullptr) {
        at += static_cast<std::uint64_t>(static_cast<const std::uint8_t*>(nul) - bytes) + 1;
        return true;
      }
      at += chunk;
    }
    return fail("a string in box `" + fourcc_text(box.type) + "` at offset " +
                std::to_string(box.start) + " has no end");
  }

  Mp4BufferedReader reader_;
  std::string error_;
  Mp4Durations durations_;
  bool has_ftyp_ = false;
  bool has_moov_ = false;
};

}  // namespace

Mp4ReadOutcome read_mp4_durations(Mp4Input& input, std::uint64_t length) {
  Parser parser(input, length);
  return parser.run();
}

}  // namespace xelvo
