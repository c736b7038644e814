// Records one published H.264 stream into fragmented MP4 segment files: an ftyp and a moov
// whose durations are 0, then one moof + mdat pair per fragment, one file per segment
// duration, each named by the record path pattern at its first frame. A file stays
// readable up to its last complete fragment if the process is killed.
#pragma once

#include <gst/gst.h>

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

  // Links `source` (H.264 in avc form, access units) to the recorder and starts it. Keyframe
  // requests for splitting travel upstream through `source`. Call on the main context.
  bool start(GstPad* source);

  // Closes the current segment and calls `done` on the main context once the file is
  // complete, or after a bounded wait.
  void finish(std::function<void()> done);

  // Segment files begun so far, oldest first.
  std::vector<std::filesystem::path> files() const;

 private:
  Recorder(GstElement* pipeline, std::string path_name, PathSettings settings);
  std::string next_location();
  void on_first_segment();
  void split();
  void request_keyframe();
  void on_sink_eos();

  GstElement* pipeline_;
  std::string path_name_;
  PathSettings settings_;
  GstElement* queue_ = nullptr;
  GstElement* splitmux_ = nullptr;
  GstElement* muxer_ = nullptr;
  GstElement* sink_ = nullptr;
  unsigned split_timer_ = 0;
  unsigned keyframe_timer_ = 0;
  unsigned finish_timer_ = 0;
  bool finishing_ = false;
  std::function<void()> done_;
  mutable std::mutex mutex_;
  std::vector<std::filesystem::path> files_;
};

// Renames a movie-extends header box ("mehd") inside an MP4 header to a free-space box.
// mp4mux fills it with the running time since the pipeline started rather than the file's
// length, and readers that trust it report a wrong duration; without it they sum the
// fragments. Returns whether a box was renamed.
bool hide_movie_extends_header(unsigned char* data, std::size_t size);

}  // namespace standin
