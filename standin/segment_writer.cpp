#include "standin/segment_writer.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <limits>
#include <optional>
#include <utility>

#include "standin/log.hpp"
#include "standin/mp4_boxes.hpp"

namespace standin {
namespace {

constexpr std::uint32_t kVideoTimescale = 90000;
constexpr std::uint32_t kOpusTimescale = 48000;
// An edit list of an empty edit and a media edit: the edts header, the elst header with its
// version, flags and count, and two entries of version 1.
constexpr std::size_t kEditsSize = 8 + 12 + 4 + 2 * 20;

bool write_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t written = ::write(fd, bytes.data(), bytes.size());
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
  }
  return true;
}

bool write_all_at(int fd, std::string_view bytes, off_t at) {
  while (!bytes.empty()) {
    const ssize_t written = ::pwrite(fd, bytes.data(), bytes.size(), at);
    if (written < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(written));
    at += written;
  }
  return true;
}

// Writes `bytes` into a file without a name in the folder of `file`, then gives it that
// name: readers see either no file or all of the bytes. Recordings are the user's alone
// (0600). Where the file system has no
// nameless files, the bytes go to a hidden file of another name first. Returns the open
// file, positioned at its end.
std::expected<int, std::string> create_whole(const std::filesystem::path& file,
                                             std::string_view bytes) {
  const std::string folder = file.parent_path().string();
  const int fd = ::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    if (!write_all(fd, bytes)) {
      const int error = errno;
      ::close(fd);
      return std::unexpected(file_error("write", file, error));
    }
    const std::string self = "/proc/self/fd/" + std::to_string(fd);
    if (::linkat(AT_FDCWD, self.c_str(), AT_FDCWD, file.c_str(), AT_SYMLINK_FOLLOW) == 0) {
      return fd;
    }
    const int error = errno;
    ::close(fd);
    // Without /proc the file cannot be named; any other failure would meet the fallback too.
    if (error != ENOENT) return std::unexpected(file_error("open", file, error));
  } else if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    return std::unexpected(file_error("open", file, errno));
  }
  const std::filesystem::path hidden =
      file.parent_path() / ("." + file.filename().string() + ".partial");
  const int named = ::open(hidden.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC, 0600);
  if (named < 0) return std::unexpected(file_error("open", hidden, errno));
  if (!write_all(named, bytes) || ::rename(hidden.c_str(), file.c_str()) != 0) {
    const int error = errno;
    ::close(named);
    ::unlink(hidden.c_str());
    return std::unexpected(file_error("open", file, error));
  }
  return named;
}

std::string handler_box(std::string_view type, std::string_view name) {
  Boxes boxes;
  const std::size_t hdlr = boxes.open_full("hdlr", 0, 0);
  boxes.u32(0);
  boxes.bytes(type);
  boxes.zeros(12);
  boxes.bytes(name);
  boxes.u8(0);
  boxes.close(hdlr);
  return boxes.out;
}

// stsd with one sample entry, whose fields after the common ones (8.5.2) `body` writes.
template <typename Body>
std::string sample_descriptions(std::string_view format, Body body) {
  Boxes boxes;
  const std::size_t stsd = boxes.open_full("stsd", 0, 0);
  boxes.u32(1);
  const std::size_t entry = boxes.open(format);
  boxes.zeros(6);
  boxes.u16(1);  // data reference index
  body(boxes);
  boxes.close(entry);
  boxes.close(stsd);
  return boxes.out;
}

std::uint64_t end_of(const std::vector<SegmentSample>& samples) {
  return samples.back().decode_time + samples.back().duration;
}

}  // namespace

SegmentWriter::SegmentWriter(std::filesystem::path path, std::vector<Mp4Track> tracks)
    : path_(std::move(path)),
      tracks_(std::move(tracks)),
      track_starts_(tracks_.size()),
      track_ends_(tracks_.size(), 0) {}

SegmentWriter::~SegmentWriter() {
  (void)close();
}

std::string SegmentWriter::header(bool closing) const {
  auto to_movie = [&](std::uint64_t ticks, std::size_t t) {
    const std::uint32_t timescale = tracks_[t].timescale;
    return (ticks * kMovieTimescale + timescale / 2) / timescale;
  };
  Boxes boxes;
  file_type(boxes, true);
  const std::size_t moov = boxes.open("moov");
  // The movie lasts until its last sample ends.
  std::uint64_t movie = 0;
  for (std::size_t t = 0; closing && t < tracks_.size(); ++t) {
    movie = std::max(movie, to_movie(track_ends_[t], t));
  }
  movie_header(boxes, movie, tracks_.size());
  std::size_t edits_missing = 0;
  for (std::size_t t = 0; t < tracks_.size(); ++t) {
    const std::uint64_t start = track_starts_[t].value_or(0);
    const std::uint64_t wait = to_movie(start, t);
    const std::uint64_t shown = closing ? to_movie(track_ends_[t], t) - wait : 0;
    const std::size_t trak = boxes.open("trak");
    track_header(boxes, tracks_[t], static_cast<std::uint32_t>(t + 1), closing ? wait + shown : 0);
    if (wait > 0) {
      edit_list(boxes, wait, 0, shown);
    } else {
      ++edits_missing;
    }
    const OpenMedia media = open_media(boxes, tracks_[t], closing ? track_ends_[t] - start : 0);
    empty_sample_tables(boxes, tracks_[t]);
    boxes.close(media.minf);
    boxes.close(media.mdia);
    boxes.close(trak);
  }
  movie_extends(boxes, tracks_.size(), 0);
  const std::size_t room = boxes.open("free");
  boxes.zeros(edits_missing * kEditsSize);
  boxes.close(room);
  boxes.close(moov);
  return boxes.out;
}

std::expected<void, std::string> SegmentWriter::append(const SegmentFragment& fragment) {
  std::vector<TrackRun> runs;
  std::string data;
  bool starts_learned = false;
  auto starts = track_starts_;
  for (std::size_t t = 0; t < tracks_.size() && t < fragment.size(); ++t) {
    const auto& samples = fragment[t];
    if (samples.empty()) continue;
    if (!starts[t]) {
      starts[t] = samples.front().decode_time;
      starts_learned = true;
    }
    TrackRun run{static_cast<std::uint32_t>(t + 1), samples.front().decode_time - *starts[t], {}};
    for (const auto& sample : samples) {
      run.samples.push_back(RunSample{sample.duration,
                                      static_cast<std::uint32_t>(sample.data.size()),
                                      sample.composition_offset, sample.sync});
      data += sample.data;
    }
    runs.push_back(std::move(run));
  }
  if (runs.empty()) return {};
  const auto known_starts = std::exchange(track_starts_, std::move(starts));
  std::string bytes = movie_fragment_header(++sequence_, runs) + data;
  if (fd_ < 0) {
    auto created = create_whole(path_, header(false) + bytes);
    if (!created) {
      track_starts_ = known_starts;
      --sequence_;
      return std::unexpected(created.error());
    }
    fd_ = *created;
    return note_ends(fragment);
  }
  // Where the last complete fragment ends: a fragment that could not be written whole (a
  // full disk takes what fits) is cut off again, so that the file still plays to its end.
  const off_t complete = ::lseek(fd_, 0, SEEK_CUR);
  // A track that begins after the file did has its wait in its edit list before its first
  // fragment, so that the segment plays in sync even if it is never closed.
  if ((starts_learned && !write_all_at(fd_, header(false), 0)) || !write_all(fd_, bytes)) {
    const int error = errno;
    track_starts_ = known_starts;
    --sequence_;
    if (complete >= 0 && ::ftruncate(fd_, complete) == 0) ::lseek(fd_, complete, SEEK_SET);
    if (starts_learned) (void)write_all_at(fd_, header(false), 0);
    return std::unexpected(file_error("write", path_, error));
  }
  return note_ends(fragment);
}

std::expected<void, std::string> SegmentWriter::note_ends(const SegmentFragment& fragment) {
  for (std::size_t t = 0; t < tracks_.size() && t < fragment.size(); ++t) {
    if (!fragment[t].empty()) track_ends_[t] = std::max(track_ends_[t], end_of(fragment[t]));
  }
  return {};
}

std::expected<void, std::string> SegmentWriter::close() {
  if (fd_ < 0) return {};
  // The header keeps its size: only the duration fields change.
  const bool written = write_all_at(fd_, header(true), 0);
  const int error = errno;
  ::close(fd_);
  fd_ = -1;
  if (!written) return std::unexpected(file_error("write", path_, error));
  return {};
}

namespace {

// A video track whose sample entry `entry` carries the decoder configuration record `config`
// in a box of type `config_box`.
Mp4Track video_track(const char* entry, const char* config_box, std::string_view config,
                     std::uint32_t width, std::uint32_t height) {
  Mp4Track track;
  track.handler = "vide";
  track.timescale = kVideoTimescale;
  track.width = width << 16;
  track.height = height << 16;
  track.hdlr_box = handler_box("vide", "VideoHandler");
  Boxes vmhd;
  const std::size_t at = vmhd.open_full("vmhd", 0, 1);
  vmhd.zeros(8);  // graphics mode and colour
  vmhd.close(at);
  track.media_header_box = vmhd.out;
  track.stsd_box = sample_descriptions(entry, [&](Boxes& boxes) {
    boxes.zeros(16);
    boxes.u16(width);
    boxes.u16(height);
    boxes.u32(0x00480000);  // 72 dpi
    boxes.u32(0x00480000);
    boxes.u32(0);
    boxes.u16(1);  // one frame per sample
    boxes.zeros(32);
    boxes.u16(0x0018);  // colour, no alpha
    boxes.u16(0xFFFF);
    const std::size_t record = boxes.open(config_box);
    boxes.bytes(config);
    boxes.close(record);
  });
  return track;
}

}  // namespace

Mp4Track h264_track(std::string_view avc_config, std::uint32_t width, std::uint32_t height) {
  return video_track("avc1", "avcC", avc_config, width, height);
}

Mp4Track h265_track(std::string_view hevc_config, std::uint32_t width, std::uint32_t height) {
  return video_track("hvc1", "hvcC", hevc_config, width, height);
}

Mp4Track opus_track(const OpusSetup& setup) {
  Mp4Track track;
  track.handler = "soun";
  track.timescale = kOpusTimescale;
  track.hdlr_box = handler_box("soun", "SoundHandler");
  Boxes smhd;
  const std::size_t at = smhd.open_full("smhd", 0, 0);
  smhd.zeros(4);  // balance
  smhd.close(at);
  track.media_header_box = smhd.out;
  // Encapsulation of Opus in ISO base media files, 4.3: an audio sample entry of 48 kHz
  // holding the Opus header's fields, big-endian.
  track.stsd_box = sample_descriptions("Opus", [&](Boxes& boxes) {
    boxes.zeros(8);
    boxes.u16(setup.channels);
    boxes.u16(16);  // sample size
    boxes.zeros(4);
    boxes.u32(kOpusTimescale << 16);
    const std::size_t dops = boxes.open("dOps");
    boxes.u8(0);
    boxes.u8(setup.channels);
    boxes.u16(setup.pre_skip);
    boxes.u32(setup.input_rate);
    boxes.u16(static_cast<std::uint16_t>(setup.output_gain));
    boxes.u8(setup.mapping_family);
    boxes.bytes(setup.mapping);
    boxes.close(dops);
  });
  return track;
}

std::optional<OpusSetup> parse_opus_head(std::string_view head) {
  // Magic, version, channels, pre-skip, input rate, gain, mapping family: little-endian.
  constexpr std::size_t kFixedSize = 19;
  if (head.size() < kFixedSize || head.substr(0, 8) != "OpusHead") return std::nullopt;
  auto byte = [&](std::size_t at) { return static_cast<std::uint8_t>(head[at]); };
  OpusSetup setup;
  setup.channels = byte(9);
  setup.pre_skip = static_cast<std::uint16_t>(byte(10) | byte(11) << 8);
  setup.input_rate = byte(12) | byte(13) << 8 | byte(14) << 16 | std::uint32_t(byte(15)) << 24;
  setup.output_gain = static_cast<std::int16_t>(byte(16) | byte(17) << 8);
  setup.mapping_family = byte(18);
  if (setup.channels == 0) return std::nullopt;
  if (setup.mapping_family != 0) {
    // Stream count, coupled count, then one mapping byte per channel.
    const std::size_t mapping = 2 + setup.channels;
    if (head.size() < kFixedSize + mapping) return std::nullopt;
    setup.mapping = std::string(head.substr(kFixedSize, mapping));
  }
  return setup;
}

}  // namespace standin
