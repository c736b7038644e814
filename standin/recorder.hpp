// Records one published stream, H.264 video and optionally Opus audio, into fragmented MP4
// segment files named by the record path pattern at their first sample. Fragments and
// segments end in the stream's own time (SplitPolicy); the files are written whole, fragment
// by fragment (SegmentWriter), so that a file stays readable up to its last complete fragment
// if the process is killed.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standin/config.hpp"
#include "standin/segment_writer.hpp"
#include "standin/split_policy.hpp"

namespace standin {

class Recorder : public std::enable_shared_from_this<Recorder> {
 public:
  // The recorder's elements join `pipeline` once started.
  static std::shared_ptr<Recorder> create(GstElement* pipeline, std::string path_name,
                                          PathSettings settings);
  ~Recorder();
  Recorder(const Recorder&) = delete;
  Recorder& operator=(const Recorder&) = delete;

  // Links `video` (H.264 in avc form, access units) and, unless nullptr, `audio` (Opus
  // frames) to the recorder and starts it. Both carry timestamps in the pipeline's running
  // time. Keyframe requests for splitting travel upstream through `video`. Call on the main
  // context.
  bool start(GstPad* video, GstPad* audio);

  // Closes the current segment and calls `done` on the main context once the file is
  // complete, or after a bounded wait.
  void finish(std::function<void()> done);

  // Segment files written so far, oldest first.
  std::vector<std::filesystem::path> files() const;

  // Whether `object` is one of the recorder's elements or lies inside one.
  bool owns(GstObject* object) const;

  // Takes the recorder out of its pipeline after one of its elements failed, without waiting
  // for the segment to close, and releases the input pads. Call on the main context.
  void abandon();

  // Stops frames from entering the recorder that `object` (an element that reports an error,
  // on any thread) belongs to: a failed element would otherwise hand its error upstream to
  // the shared source and stop the live stream too. Returns whether it belonged to one.
  static bool stop_input_of(GstObject* object);

  // Whether any recorder is still writing `file`; such a segment is not closed yet.
  static bool is_open_segment(const std::filesystem::path& file);

  // Called on the main context when the recorder stopped taking frames because their format
  // changed; the owner replaces it.
  std::function<void()> on_failure;

 private:
  // One input: a queue that keeps the live stream's threads from waiting on the disk, and
  // the sink the recorder takes its samples from.
  struct Input {
    GstPad* source = nullptr;
    GstElement* queue = nullptr;
    GstElement* sink = nullptr;
  };
  // A sample waiting for its fragment; times in nanoseconds of the stream.
  struct Pending {
    std::uint64_t time = 0;
    std::int64_t composition = 0;
    std::optional<std::uint64_t> duration;
    bool sync = false;
    std::string data;
  };

  Recorder(GstElement* pipeline, std::string path_name, PathSettings settings);
  bool start_input(Input& input, GstPad* source);
  void on_sample(GstSample* sample, bool video);
  void on_video(GstSample* sample, std::uint64_t time);
  void on_audio(GstSample* sample, std::uint64_t time);
  void on_input_eos();
  void write_fragment(std::optional<std::uint64_t> video_end, bool final);
  void place(std::vector<SegmentSample>& run, const std::vector<Pending>& pending,
             std::size_t count, const std::vector<std::uint64_t>& times, std::size_t track) const;
  std::string segment_name(std::uint64_t origin) const;
  void close_segment();
  void request_keyframe();
  void on_sink_eos();
  void take_down();
  void on_input_changed();
  // Leaves out the frames of a fragment that cannot be written, and the audio already come
  // for after it; the recording starts over at the next keyframe.
  void drop_fragment();
  // A line of this recorder's path in the log.
  void log(LogLevel level, std::string_view message) const;

  GstElement* pipeline_;
  std::string path_name_;
  PathSettings settings_;
  Input video_;
  Input audio_;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  unsigned finish_timer_ = 0;
  bool finishing_ = false;
  bool abandoned_ = false;
  int unlinks_pending_ = 0;
  std::function<void()> done_;

  // What the inputs' threads share, under mutex_.
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
  SplitPolicy policy_;
  std::optional<Mp4Track> video_track_;
  std::optional<Mp4Track> audio_track_;
  std::vector<Pending> video_pending_;
  std::vector<Pending> audio_pending_;
  std::unique_ptr<SegmentWriter> segment_;
  // The stream time the current segment's decode times count from, once its first fragment
  // is written.
  std::optional<std::uint64_t> origin_;
  // The wall-clock time of one stream time, for naming segments.
  std::optional<std::pair<std::chrono::system_clock::time_point, std::uint64_t>> anchor_;
  std::uint64_t video_interval_ = 0;
  std::optional<std::uint64_t> last_video_time_;
  std::optional<std::uint64_t> last_audio_time_;
  std::optional<std::uint64_t> keyframe_asked_at_;
  int inputs_open_ = 0;
  bool write_failed_ = false;
};

}  // namespace standin
