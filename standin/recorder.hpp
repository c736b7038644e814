// Records one published H.264 stream into fragmented MP4 segment files: an ftyp and a moov
// whose durations are 0, then one moof + mdat pair per fragment, one file per segment
// duration, each named by the record path pattern at its first frame. A file stays
// readable up to its last complete fragment if the process is killed.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "standin/config.hpp"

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

  // Segment files begun so far, oldest first; segments that closed without a frame are
  // removed from disk and from this list.
  std::vector<std::filesystem::path> files() const;

  // Whether `object` is one of the recorder's elements or lies inside one.
  bool owns(GstObject* object) const;

  // Takes the recorder out of its pipeline after one of its elements failed, without waiting
  // for the segment to close, and releases the source pad. Call on the main context.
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
  Recorder(GstElement* pipeline, std::string path_name, PathSettings settings);
  std::string next_location();
  bool start_audio(GstPad* audio);
  void on_first_segment();
  void split();
  void request_keyframe();
  void on_sink_eos();
  void on_segment_closed(const std::filesystem::path& file);
  void forget_empty(const std::filesystem::path& file);
  void take_down();
  void on_input_changed();

  GstElement* pipeline_;
  std::string path_name_;
  PathSettings settings_;
  GstElement* queue_ = nullptr;
  GstElement* splitmux_ = nullptr;
  GstElement* muxer_ = nullptr;
  GstElement* sink_ = nullptr;
  GstPad* source_ = nullptr;
  GstElement* audio_queue_ = nullptr;
  GstElement* audio_sink_ = nullptr;
  GstPad* audio_source_ = nullptr;
  int unlinks_pending_ = 0;
  std::shared_ptr<std::atomic<bool>> failed_ = std::make_shared<std::atomic<bool>>(false);
  unsigned split_timer_ = 0;
  unsigned keyframe_timer_ = 0;
  unsigned finish_timer_ = 0;
  bool finishing_ = false;
  bool abandoned_ = false;
  std::function<void()> done_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
};

// Gives each frame of a live stream the time until the next frame as its duration, holding
// one frame back: the muxer writes a sample's duration into its fragment as it is, and the
// gap since the frame before (all that is known when a frame arrives) lets the last sample
// of a fragment overlap the next fragment when frames arrive unevenly.
class FrameDurations {
 public:
  FrameDurations() = default;
  ~FrameDurations();
  FrameDurations(const FrameDurations&) = delete;
  FrameDurations& operator=(const FrameDurations&) = delete;

  // Takes `frame` and returns the frame before it with its duration set, or nullptr while
  // no frame was held.
  GstBuffer* push(GstBuffer* frame);
  // The held frame, lasting one frame interval as last measured; nullptr if none.
  GstBuffer* flush();

 private:
  GstBuffer* held_ = nullptr;
  GstClockTime interval_ = GST_SECOND / 30;
};

// Renames a movie-extends header box ("mehd") inside an MP4 header to a free-space box.
// mp4mux fills it with the running time since the pipeline started rather than the file's
// length, and readers that trust it report a wrong duration; without it they sum the
// fragments. Returns whether a box was renamed.
bool hide_movie_extends_header(unsigned char* data, std::size_t size);

}  // namespace standin
