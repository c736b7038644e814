// A stretch of recorded time cut from consecutive segment files at the sample level: per
// track the samples from the keyframe at or before the start to the last one that begins
// before the end, placed on one continuous timeline, with the edit that presents exactly
// the asked stretch.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/mp4_boxes.hpp"
#include "standin/recorded_mp4.hpp"

namespace standin {

struct WindowSample {
  // In the track's timescale, 0 for the track's first sample.
  std::uint64_t decode_time = 0;
  std::int32_t composition_offset = 0;
  std::uint32_t duration = 0;
  std::uint32_t size = 0;
  // Index into MediaWindow::files, and where the bytes start in that file.
  std::uint32_t file = 0;
  std::uint64_t offset = 0;
  bool sync = false;
  // Samples of one source fragment share a group; a group becomes one fragment (or one chunk
  // per track) of the served file.
  std::uint32_t group = 0;
};

struct WindowTrack {
  Mp4Track info;
  // Empty when the window was only measured (see WindowCutter); `count` says how many
  // samples the track has either way.
  std::vector<WindowSample> samples;
  std::uint64_t count = 0;
  // The track's index in the segment files, and the order (among the samples the cut
  // weighed for this track) of its first sample.
  std::size_t source = 0;
  std::uint64_t first_order = 0;
  // Where the shown stretch lies, in track time from the first sample: the samples before
  // `shown_from` (there are `preroll` of them, from the keyframe on) are decoded but not
  // shown; a track that starts later than the others starts `start_delay` after them; the
  // stretch ends at `shown_until`.
  std::size_t preroll = 0;
  std::uint64_t shown_from = 0;
  std::uint64_t start_delay = 0;
  std::uint64_t shown_until = 0;
  // The same as an edit (ISO/IEC 14496-12 8.6.6): nothing shown for `empty_before` (movie
  // time), then the media from `media_start` (track time) for `shown` (movie time).
  std::uint64_t empty_before = 0;
  std::uint64_t media_start = 0;
  std::uint64_t shown = 0;
};

struct MediaWindow {
  std::vector<std::filesystem::path> files;
  std::vector<WindowTrack> tracks;
  // Movie time.
  std::uint64_t duration = 0;
};

struct SegmentToCut {
  std::filesystem::path file;
  std::chrono::system_clock::time_point start;
};

// Reads a window's segment files one movie fragment per step, so that a long window is cut
// in many short turns, and decides which samples the window keeps; what is done with them
// is the caller's. Each kept sample's decode time is counted from the track's first kept
// sample as known so far.
class WindowCutter {
 public:
  // A sample the window keeps, for the track of the segment files; `order` counts the
  // samples weighed for that track. With `restart`, it replaces every sample the track kept
  // before (a later keyframe before the start).
  using Keep = std::function<void(std::size_t track, const WindowSample& sample,
                                  std::uint64_t order, bool restart)>;

  WindowCutter(std::vector<SegmentToCut> segments, std::chrono::system_clock::time_point start,
               std::chrono::system_clock::time_point end, Keep keep);
  ~WindowCutter();
  WindowCutter(WindowCutter&&) noexcept;

  // Reads one more fragment (or opens the next file): false once the window is read; an
  // error for a first file that cannot be read.
  std::expected<bool, std::string> step();

  // After the last step: the window's files and tracks with their edits, the samples left
  // to the caller; nothing when no sample falls in the window.
  std::optional<MediaWindow> window() const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Every sample a cut keeps, held per track of the segment files.
class KeptSamples {
 public:
  // The Keep function of a cut that holds its samples here.
  WindowCutter::Keep keeper();
  std::size_t total() const { return total_; }
  // Hands the samples to the tracks of the window the cut made.
  void move_into(MediaWindow& window);

 private:
  std::vector<std::vector<WindowSample>> kept_;
  std::size_t total_ = 0;
};

// The window [start, end) cut from `segments`, consecutive files of one path, oldest first,
// with every sample held. A file whose tracks differ from the first one's ends the window
// there. Nothing when no sample falls in the window; an error for a file that cannot be
// read or a window of more than `max_samples` samples.
std::expected<std::optional<MediaWindow>, std::string> cut_media_window(
    const std::vector<SegmentToCut>& segments, std::chrono::system_clock::time_point start,
    std::chrono::system_clock::time_point end,
    std::size_t max_samples = std::numeric_limits<std::size_t>::max());

}  // namespace standin
