#include "standin/recorder.hpp"

#include <gst/video/video.h>

#include <cstring>
#include <system_error>

#include "standin/log.hpp"
#include "standin/main_context.hpp"
#include "standin/record_path.hpp"

namespace standin {
namespace {

// Longest wait for the muxer to write the last fragment after EOS.
constexpr unsigned kFinishTimeoutMs = 5000;

using WeakRecorder = std::weak_ptr<Recorder>;

void free_weak(gpointer data, GClosure*) {
  delete static_cast<WeakRecorder*>(data);
}
void free_weak_notify(gpointer data) {
  delete static_cast<WeakRecorder*>(data);
}

std::uint32_t read_u32(const unsigned char* data) {
  return (std::uint32_t(data[0]) << 24) | (std::uint32_t(data[1]) << 16) |
         (std::uint32_t(data[2]) << 8) | std::uint32_t(data[3]);
}

// The child box of type `type` within [begin, end), or nullptr.
unsigned char* find_box(unsigned char* begin, unsigned char* end, const char* type) {
  while (end - begin >= 8) {
    const std::uint32_t size = read_u32(begin);
    if (size < 8 || size > static_cast<std::size_t>(end - begin)) return nullptr;
    if (std::memcmp(begin + 4, type, 4) == 0) return begin;
    begin += size;
  }
  return nullptr;
}

GstPadProbeReturn hide_mehd_probe(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (buffer == nullptr || gst_buffer_get_size(buffer) < 8) return GST_PAD_PROBE_OK;
  GstMapInfo peek;
  if (!gst_buffer_map(buffer, &peek, GST_MAP_READ)) return GST_PAD_PROBE_OK;
  // Only header buffers: media data could hold the same bytes by chance.
  const bool header =
      std::memcmp(peek.data + 4, "ftyp", 4) == 0 || std::memcmp(peek.data + 4, "moov", 4) == 0;
  gst_buffer_unmap(buffer, &peek);
  if (!header) return GST_PAD_PROBE_OK;
  buffer = gst_buffer_make_writable(buffer);
  GST_PAD_PROBE_INFO_DATA(info) = buffer;
  GstMapInfo map;
  if (gst_buffer_map(buffer, &map, GST_MAP_READWRITE)) {
    hide_movie_extends_header(map.data, map.size);
    gst_buffer_unmap(buffer, &map);
  }
  return GST_PAD_PROBE_OK;
}

// A segment must begin with a keyframe: the frames before the first one cannot be decoded.
GstPadProbeReturn drop_until_keyframe(GstPad*, GstPadProbeInfo* info, gpointer) {
  GstBuffer* buffer = GST_PAD_PROBE_INFO_BUFFER(info);
  if (GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT)) return GST_PAD_PROBE_DROP;
  return GST_PAD_PROBE_REMOVE;
}

}  // namespace

bool hide_movie_extends_header(unsigned char* data, std::size_t size) {
  unsigned char* end = data + size;
  unsigned char* moov = find_box(data, end, "moov");
  if (moov == nullptr) return false;
  unsigned char* moov_end = moov + read_u32(moov);
  unsigned char* mvex = find_box(moov + 8, moov_end, "mvex");
  if (mvex == nullptr) return false;
  unsigned char* mehd = find_box(mvex + 8, mvex + read_u32(mvex), "mehd");
  if (mehd == nullptr) return false;
  std::memcpy(mehd + 4, "free", 4);
  return true;
}

std::shared_ptr<Recorder> Recorder::create(GstElement* pipeline, std::string path_name,
                                           PathSettings settings) {
  return std::shared_ptr<Recorder>(
      new Recorder(pipeline, std::move(path_name), std::move(settings)));
}

Recorder::Recorder(GstElement* pipeline, std::string path_name, PathSettings settings)
    : pipeline_(pipeline), path_name_(std::move(path_name)), settings_(std::move(settings)) {}

Recorder::~Recorder() {
  if (split_timer_ != 0) g_source_remove(split_timer_);
  if (keyframe_timer_ != 0) g_source_remove(keyframe_timer_);
  if (finish_timer_ != 0) g_source_remove(finish_timer_);
}

std::string Recorder::next_location() {
  const std::string location =
      expand_record_path(settings_.record_path, path_name_, std::chrono::system_clock::now()) +
      ".mp4";
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(location).parent_path(), error);
  if (error)
    log_error("record", "could not create the folder of " + location + ": " + error.message());
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = files_.empty();
    files_.emplace_back(location);
  }
  log_info("record", "path " + path_name_ + ": recording segment " + location);
  if (first) {
    run_on_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_first_segment();
    });
  }
  return location;
}

bool Recorder::start(GstPad* source) {
  queue_ = gst_element_factory_make("queue", nullptr);
  splitmux_ = gst_element_factory_make("splitmuxsink", nullptr);
  muxer_ = gst_element_factory_make("mp4mux", nullptr);
  sink_ = gst_element_factory_make("filesink", nullptr);
  if (!queue_ || !splitmux_ || !muxer_ || !sink_) {
    log_error("record", "a GStreamer element for recording is missing");
    return false;
  }
  // Room for a few seconds of video while a file is being opened; never block the tee.
  g_object_set(queue_, "max-size-time", guint64(10 * GST_SECOND), "max-size-buffers", 0u,
               "max-size-bytes", 0u, nullptr);
  // streamable: the header is written once, at the start, and never rewritten, so the file
  // is readable while it grows and after a kill.
  const auto part =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.record_part_duration);
  g_object_set(muxer_, "fragment-duration",
               static_cast<guint>(std::max<long long>(1, part.count())), "streamable", TRUE,
               nullptr);
  // Unbuffered: each fragment reaches the file as the muxer finishes it, so a reader of the
  // growing file (or the file left by a kill) rarely meets a box cut short.
  g_object_set(sink_, "buffer-mode", 2 /* unbuffered */, nullptr);
  g_object_set(splitmux_, "muxer", muxer_, "sink", sink_, "max-size-time", guint64(0),
               "send-keyframe-requests", FALSE, nullptr);
  GstPad* muxer_src = gst_element_get_static_pad(muxer_, "src");
  gst_pad_add_probe(muxer_src, GST_PAD_PROBE_TYPE_BUFFER, hide_mehd_probe, nullptr, nullptr);
  gst_object_unref(muxer_src);

  g_signal_connect_data(splitmux_, "format-location-full",
                        G_CALLBACK(+[](GstElement*, guint, GstSample*, gpointer data) -> gchar* {
                          auto recorder = static_cast<WeakRecorder*>(data)->lock();
                          if (!recorder) return nullptr;
                          return g_strdup(recorder->next_location().c_str());
                        }),
                        new WeakRecorder(weak_from_this()), free_weak, GConnectFlags(0));

  GstPad* sink_pad = gst_element_get_static_pad(sink_, "sink");
  gst_pad_add_probe(
      sink_pad, GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
          run_on_main([weak = *static_cast<WeakRecorder*>(data)] {
            if (auto self = weak.lock()) self->on_sink_eos();
          });
        }
        return GST_PAD_PROBE_OK;
      },
      new WeakRecorder(weak_from_this()), free_weak_notify);
  gst_object_unref(sink_pad);

  gst_bin_add_many(GST_BIN(pipeline_), queue_, splitmux_, nullptr);
  if (!gst_element_link(queue_, splitmux_)) {
    log_error("record", "could not link the recorder");
    return false;
  }
  GstPad* queue_src = gst_element_get_static_pad(queue_, "src");
  gst_pad_add_probe(queue_src, GST_PAD_PROBE_TYPE_BUFFER, drop_until_keyframe, nullptr, nullptr);
  gst_object_unref(queue_src);
  gst_element_sync_state_with_parent(splitmux_);
  gst_element_sync_state_with_parent(queue_);
  GstPad* queue_sink = gst_element_get_static_pad(queue_, "sink");
  const bool linked = gst_pad_link(source, queue_sink) == GST_PAD_LINK_OK;
  gst_object_unref(queue_sink);
  if (!linked) {
    log_error("record", "could not link the recorder to the stream");
    return false;
  }
  request_keyframe();
  return true;
}

void Recorder::on_first_segment() {
  if (finishing_ || split_timer_ != 0) return;
  // The muxer ends a fragment only at a keyframe, and a browser sends keyframes only when
  // asked: without asking, a whole session becomes one fragment, written at its end.
  const auto part =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.record_part_duration);
  keyframe_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(1, part.count())),
      +[](gpointer data) -> gboolean {
        auto self = static_cast<WeakRecorder*>(data)->lock();
        if (!self || self->finishing_) return G_SOURCE_CONTINUE;
        self->request_keyframe();
        return G_SOURCE_CONTINUE;
      },
      new WeakRecorder(weak_from_this()), free_weak_notify);
  const auto period =
      std::chrono::duration_cast<std::chrono::milliseconds>(settings_.record_segment_duration);
  split_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(std::max<long long>(1, period.count())),
      +[](gpointer data) -> gboolean {
        auto self = static_cast<WeakRecorder*>(data)->lock();
        if (!self) return G_SOURCE_REMOVE;
        self->split();
        return G_SOURCE_CONTINUE;
      },
      new WeakRecorder(weak_from_this()), free_weak_notify);
}

void Recorder::split() {
  if (finishing_) return;
  const GstClockTime now = gst_element_get_current_running_time(pipeline_);
  if (!GST_CLOCK_TIME_IS_VALID(now)) return;
  // The split happens at the first keyframe at or after this time; the browser sends one
  // about a round trip after the request.
  g_signal_emit_by_name(splitmux_, "split-at-running-time", now);
  request_keyframe();
}

void Recorder::request_keyframe() {
  GstPad* queue_src = gst_element_get_static_pad(queue_, "src");
  gst_pad_send_event(queue_src,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(queue_src);
}

void Recorder::finish(std::function<void()> done) {
  if (finishing_) return;
  finishing_ = true;
  done_ = std::move(done);
  for (unsigned* timer : {&split_timer_, &keyframe_timer_}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
  if (queue_ == nullptr || files().empty()) {
    run_on_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_sink_eos();
    });
    return;
  }
  finish_timer_ = run_later(kFinishTimeoutMs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->finish_timer_ = 0;
      log_warn("record", "path " + self->path_name_ + ": the last segment did not close in time");
      self->on_sink_eos();
    }
  });
  GstPad* queue_sink = gst_element_get_static_pad(queue_, "sink");
  gst_pad_send_event(queue_sink, gst_event_new_eos());
  gst_object_unref(queue_sink);
}

void Recorder::on_sink_eos() {
  if (!finishing_ || !done_) return;
  if (finish_timer_ != 0) {
    g_source_remove(finish_timer_);
    finish_timer_ = 0;
  }
  auto done = std::move(done_);
  done_ = nullptr;
  {
    std::lock_guard lock(mutex_);
    if (!files_.empty()) {
      log_info("record", "path " + path_name_ + ": segment closed " + files_.back().string());
    }
  }
  done();
}

std::vector<std::filesystem::path> Recorder::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

}  // namespace standin
