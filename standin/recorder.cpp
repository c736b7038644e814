#include "standin/recorder.hpp"

#include <gst/video/video.h>

#include <cstring>
#include <set>
#include <system_error>

#include "standin/log.hpp"
#include "standin/main_context.hpp"
#include "standin/mp4_duration.hpp"
#include "standin/record_path.hpp"

namespace standin {
namespace {

// Longest wait for the muxer to write the last fragment after EOS.
constexpr unsigned kFinishTimeoutMs = 5000;

using WeakRecorder = std::weak_ptr<Recorder>;
using FailedFlag = std::shared_ptr<std::atomic<bool>>;

// Marks the recorder's own elements with its failure flag, for errors reported on the
// elements' threads.
GQuark failed_flag_quark() {
  static const GQuark quark = g_quark_from_static_string("standin-recorder-failed");
  return quark;
}

// A segment without a sample has no duration and is of no use to anyone who lists
// recordings; it is removed when it closes.
bool has_samples(const std::filesystem::path& file) {
  const auto seconds = mp4_duration_seconds(file);
  return seconds && *seconds > 0;
}

// The segment files every recorder of the process is writing at this moment.
std::mutex open_segments_mutex;
std::set<std::filesystem::path> open_segments;

void mark_closed(const std::filesystem::path& file) {
  std::lock_guard lock(open_segments_mutex);
  open_segments.erase(file);
}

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

// Gives a tee's request pad back to the tee.
void release_input(GstPad* input) {
  GstElement* owner = gst_pad_get_parent_element(input);
  if (owner == nullptr) return;
  GstPadTemplate* pad_template = GST_PAD_PAD_TEMPLATE(input);
  if (pad_template != nullptr && GST_PAD_TEMPLATE_PRESENCE(pad_template) == GST_PAD_REQUEST) {
    gst_element_release_request_pad(owner, input);
  }
  gst_object_unref(owner);
}

struct DurationProbe {
  FrameDurations durations;
  // A recording must begin with a keyframe: the frames before the first one cannot be
  // decoded.
  bool keyframe_seen = false;
  // Set while the held frame is pushed ahead of EOS, which passes the buffer probe again.
  bool draining = false;
};

GstPadProbeReturn set_durations(GstPad* pad, GstPadProbeInfo* info, gpointer data) {
  auto* probe = static_cast<DurationProbe*>(data);
  if (GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM) {
    GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
    if (GST_EVENT_TYPE(event) == GST_EVENT_EOS) {
      if (GstBuffer* last = probe->durations.flush()) {
        probe->draining = true;
        gst_pad_push(pad, last);
        probe->draining = false;
      }
    } else if (GST_EVENT_TYPE(event) == GST_EVENT_FLUSH_STOP) {
      if (GstBuffer* stale = probe->durations.flush()) gst_buffer_unref(stale);
    }
    return GST_PAD_PROBE_OK;
  }
  if (probe->draining) return GST_PAD_PROBE_OK;
  if (!probe->keyframe_seen) {
    if (GST_BUFFER_FLAG_IS_SET(GST_PAD_PROBE_INFO_BUFFER(info), GST_BUFFER_FLAG_DELTA_UNIT)) {
      return GST_PAD_PROBE_DROP;
    }
    probe->keyframe_seen = true;
  }
  GstBuffer* ready = probe->durations.push(gst_buffer_ref(GST_PAD_PROBE_INFO_BUFFER(info)));
  if (ready == nullptr) return GST_PAD_PROBE_DROP;
  gst_buffer_unref(GST_PAD_PROBE_INFO_BUFFER(info));
  GST_PAD_PROBE_INFO_DATA(info) = ready;
  return GST_PAD_PROBE_OK;
}

}  // namespace

FrameDurations::~FrameDurations() {
  if (held_ != nullptr) gst_buffer_unref(held_);
}

GstBuffer* FrameDurations::push(GstBuffer* frame) {
  GstBuffer* previous = held_;
  held_ = frame;
  if (previous == nullptr) return nullptr;
  const GstClockTime start = GST_BUFFER_DTS_OR_PTS(previous);
  const GstClockTime next = GST_BUFFER_DTS_OR_PTS(frame);
  // A gap of a second or more is a stall, not the frame rate; a frame then keeps the last
  // interval and the next sample starts later than this one ends.
  if (GST_CLOCK_TIME_IS_VALID(start) && GST_CLOCK_TIME_IS_VALID(next) && next > start &&
      next - start < GST_SECOND) {
    interval_ = next - start;
  }
  previous = gst_buffer_make_writable(previous);
  GST_BUFFER_DURATION(previous) = interval_;
  // Without a decode time the muxer makes up an even one and shifts each frame's
  // presentation by an offset: the samples' durations then no longer add up to the span the
  // frames are shown in. WebRTC video has no reordered frames, so both times are one.
  if (!GST_BUFFER_DTS_IS_VALID(previous)) GST_BUFFER_DTS(previous) = GST_BUFFER_PTS(previous);
  return previous;
}

GstBuffer* FrameDurations::flush() {
  GstBuffer* last = held_;
  held_ = nullptr;
  if (last == nullptr) return nullptr;
  last = gst_buffer_make_writable(last);
  GST_BUFFER_DURATION(last) = interval_;
  if (!GST_BUFFER_DTS_IS_VALID(last)) GST_BUFFER_DTS(last) = GST_BUFFER_PTS(last);
  return last;
}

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
  if (source_ != nullptr) gst_object_unref(source_);
  if (audio_source_ != nullptr) gst_object_unref(audio_source_);
  for (const auto& file : files_) mark_closed(file);
}

bool Recorder::is_open_segment(const std::filesystem::path& file) {
  std::lock_guard lock(open_segments_mutex);
  return open_segments.contains(file);
}

std::string Recorder::next_location() {
  const std::string location =
      expand_record_path(settings_.record_path, path_name_, std::chrono::system_clock::now()) +
      ".mp4";
  std::error_code error;
  std::filesystem::create_directories(std::filesystem::path(location).parent_path(), error);
  if (error)
    log_error("recorder", "could not create the folder of " + location + ": " + error.message());
  bool first = false;
  {
    std::lock_guard lock(mutex_);
    first = files_.empty();
    // The muxer has closed the previous file before it asks for the next name.
    if (!first) mark_closed(files_.back());
    files_.emplace_back(location);
  }
  {
    std::lock_guard lock(open_segments_mutex);
    open_segments.insert(location);
  }
  log_info("recorder", "path " + path_name_ + ": recording segment " + location);
  if (first) {
    run_on_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_first_segment();
    });
  }
  return location;
}

bool Recorder::start(GstPad* source, GstPad* audio) {
  if (audio != nullptr && !start_audio(audio)) return false;
  queue_ = gst_element_factory_make("queue", nullptr);
  splitmux_ = gst_element_factory_make("splitmuxsink", nullptr);
  muxer_ = gst_element_factory_make("mp4mux", nullptr);
  sink_ = gst_element_factory_make("filesink", nullptr);
  if (!queue_ || !splitmux_ || !muxer_ || !sink_) {
    log_error("recorder", "a GStreamer element for recording is missing");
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
      +[](GstPad* pad, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        if (GST_EVENT_TYPE(GST_PAD_PROBE_INFO_EVENT(info)) == GST_EVENT_EOS) {
          std::string location;
          if (GstElement* sink = gst_pad_get_parent_element(pad)) {
            gchar* text = nullptr;
            g_object_get(sink, "location", &text, nullptr);
            if (text != nullptr) location = text;
            g_free(text);
            gst_object_unref(sink);
          }
          run_on_main([weak = *static_cast<WeakRecorder*>(data), location] {
            if (auto self = weak.lock()) self->on_segment_closed(location);
          });
        }
        return GST_PAD_PROBE_OK;
      },
      new WeakRecorder(weak_from_this()), free_weak_notify);
  gst_object_unref(sink_pad);

  gst_bin_add_many(GST_BIN(pipeline_), queue_, splitmux_, nullptr);
  if (!gst_element_link(queue_, splitmux_)) {
    log_error("recorder", "could not link the recorder");
    return false;
  }
  GstPad* queue_src = gst_element_get_static_pad(queue_, "src");
  gst_pad_add_probe(
      queue_src,
      GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM |
                      GST_PAD_PROBE_TYPE_EVENT_FLUSH),
      set_durations, new DurationProbe(),
      +[](gpointer data) { delete static_cast<DurationProbe*>(data); });
  gst_object_unref(queue_src);
  gst_element_sync_state_with_parent(splitmux_);
  gst_element_sync_state_with_parent(queue_);
  for (GstElement* element : {queue_, splitmux_}) {
    g_object_set_qdata_full(
        G_OBJECT(element), failed_flag_quark(), new FailedFlag(failed_),
        +[](gpointer data) { delete static_cast<FailedFlag*>(data); });
  }
  source_ = GST_PAD(gst_object_ref(source));
  struct InputGuard {
    FailedFlag failed;
    WeakRecorder recorder;
    GstCaps* caps = nullptr;
    ~InputGuard() {
      if (caps != nullptr) gst_caps_unref(caps);
    }
  };
  gst_pad_add_probe(
      source, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM),
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        auto* guard = static_cast<InputGuard*>(data);
        if (guard->failed->load()) return GST_PAD_PROBE_DROP;
        if (!(GST_PAD_PROBE_INFO_TYPE(info) & GST_PAD_PROBE_TYPE_EVENT_DOWNSTREAM)) {
          return GST_PAD_PROBE_OK;
        }
        GstEvent* event = GST_PAD_PROBE_INFO_EVENT(info);
        if (GST_EVENT_TYPE(event) != GST_EVENT_CAPS) return GST_PAD_PROBE_OK;
        GstCaps* caps = nullptr;
        gst_event_parse_caps(event, &caps);
        if (guard->caps == nullptr) {
          guard->caps = gst_caps_ref(caps);
          return GST_PAD_PROBE_OK;
        }
        if (gst_caps_is_equal(guard->caps, caps)) return GST_PAD_PROBE_OK;
        // The muxer refuses a new format mid-file, and its refusal would reach the shared
        // source: the recording goes on in a new recorder instead.
        guard->failed->store(true);
        run_on_main([weak = guard->recorder] {
          if (auto self = weak.lock()) self->on_input_changed();
        });
        return GST_PAD_PROBE_DROP;
      },
      new InputGuard{failed_, weak_from_this()},
      +[](gpointer data) { delete static_cast<InputGuard*>(data); });
  GstPad* queue_sink = gst_element_get_static_pad(queue_, "sink");
  const bool linked = gst_pad_link(source, queue_sink) == GST_PAD_LINK_OK;
  gst_object_unref(queue_sink);
  if (!linked) {
    log_error("recorder", "could not link the recorder to the stream");
    return false;
  }
  request_keyframe();
  return true;
}

bool Recorder::start_audio(GstPad* audio) {
  audio_queue_ = gst_element_factory_make("queue", nullptr);
  audio_sink_ = gst_element_factory_make("fakesink", nullptr);
  if (!audio_queue_ || !audio_sink_) {
    log_error("recorder", "a GStreamer element for recording is missing");
    return false;
  }
  // Never block the tee that feeds the live readers too.
  g_object_set(audio_queue_, "leaky", 2 /* downstream */, nullptr);
  g_object_set(audio_sink_, "sync", FALSE, "async", FALSE, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), audio_queue_, audio_sink_, nullptr);
  if (!gst_element_link(audio_queue_, audio_sink_)) return false;
  gst_element_sync_state_with_parent(audio_sink_);
  gst_element_sync_state_with_parent(audio_queue_);
  audio_source_ = GST_PAD(gst_object_ref(audio));
  GstPad* queue_sink = gst_element_get_static_pad(audio_queue_, "sink");
  const bool linked = gst_pad_link(audio, queue_sink) == GST_PAD_LINK_OK;
  gst_object_unref(queue_sink);
  if (!linked) log_error("recorder", "could not link the recorder to the audio");
  return linked;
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
  if (failed_->load() && !done_) {
    // A failed muxer never passes EOS on: the recorder is taken down instead.
    done_ = std::move(done);
    if (!abandoned_) {
      abandon();
    } else if (queue_ == nullptr) {
      run_on_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->on_sink_eos();
      });
    }
    return;
  }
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
      log_warn("recorder", "path " + self->path_name_ + ": the last segment did not close in time");
      self->on_sink_eos();
    }
  });
  GstPad* queue_sink = gst_element_get_static_pad(queue_, "sink");
  gst_pad_send_event(queue_sink, gst_event_new_eos());
  gst_object_unref(queue_sink);
}

void Recorder::on_segment_closed(const std::filesystem::path& file) {
  mark_closed(file);
  if (!file.empty()) {
    if (has_samples(file)) {
      log_info("recorder", "path " + path_name_ + ": segment closed " + file.string());
    } else {
      forget_empty(file);
    }
  }
  on_sink_eos();
}

void Recorder::forget_empty(const std::filesystem::path& file) {
  std::error_code error;
  std::filesystem::remove(file, error);
  if (error && error != std::errc::no_such_file_or_directory) {
    log_error("recorder", "path " + path_name_ + ": could not remove the empty segment " +
                              file.string() + ": " + error.message());
    return;
  }
  log_warn("recorder",
           "path " + path_name_ + ": segment " + file.string() + " got no frames and was removed");
  std::lock_guard lock(mutex_);
  std::erase(files_, file);
}

void Recorder::on_sink_eos() {
  if (!finishing_ || !done_) return;
  if (finish_timer_ != 0) {
    g_source_remove(finish_timer_);
    finish_timer_ = 0;
  }
  auto done = std::move(done_);
  done_ = nullptr;
  done();
}

void Recorder::on_input_changed() {
  log_warn("recorder", "path " + path_name_ + ": the stream's format changed");
  if (on_failure) on_failure();
}

bool Recorder::owns(GstObject* object) const {
  for (GstElement* element : {queue_, splitmux_, audio_queue_, audio_sink_}) {
    if (element != nullptr &&
        (object == GST_OBJECT(element) || gst_object_has_as_ancestor(object, GST_OBJECT(element))))
      return true;
  }
  return false;
}

bool Recorder::stop_input_of(GstObject* object) {
  GstObject* current = GST_OBJECT(gst_object_ref(object));
  while (current != nullptr) {
    if (auto* flag =
            static_cast<FailedFlag*>(g_object_get_qdata(G_OBJECT(current), failed_flag_quark()))) {
      (*flag)->store(true);
      gst_object_unref(current);
      return true;
    }
    GstObject* parent = gst_object_get_parent(current);
    gst_object_unref(current);
    current = parent;
  }
  return false;
}

void Recorder::abandon() {
  if (abandoned_) return;
  abandoned_ = true;
  finishing_ = true;
  failed_->store(true);
  for (unsigned* timer : {&split_timer_, &keyframe_timer_}) {
    if (*timer != 0) g_source_remove(*timer);
    *timer = 0;
  }
  if (source_ == nullptr || queue_ == nullptr) {
    run_on_main([self = shared_from_this()] { self->on_sink_eos(); });
    return;
  }
  // Each input is unlinked while no frame passes; the recorder is taken down on the main
  // context once all are.
  unlinks_pending_ = audio_source_ != nullptr ? 2 : 1;
  for (GstPad* input : {source_, audio_source_}) {
    if (input == nullptr) continue;
    gst_pad_add_probe(
        input, GST_PAD_PROBE_TYPE_IDLE,
        +[](GstPad* pad, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          auto self = *static_cast<std::shared_ptr<Recorder>*>(data);
          if (GstPad* peer = gst_pad_get_peer(pad)) {
            gst_pad_unlink(pad, peer);
            gst_object_unref(peer);
          }
          run_on_main([self] {
            if (--self->unlinks_pending_ == 0) self->take_down();
          });
          return GST_PAD_PROBE_REMOVE;
        },
        new std::shared_ptr<Recorder>(shared_from_this()),
        +[](gpointer data) { delete static_cast<std::shared_ptr<Recorder>*>(data); });
  }
}

void Recorder::take_down() {
  // Releases any of the recorder's threads waiting inside it, so that stopping them returns.
  GstPad* queue_sink = gst_element_get_static_pad(queue_, "sink");
  gst_pad_send_event(queue_sink, gst_event_new_flush_start());
  gst_object_unref(queue_sink);
  for (GstElement* element : {queue_, splitmux_, audio_queue_, audio_sink_}) {
    if (element == nullptr) continue;
    gst_element_set_state(element, GST_STATE_NULL);
    gst_bin_remove(GST_BIN(pipeline_), element);
  }
  queue_ = splitmux_ = muxer_ = sink_ = audio_queue_ = audio_sink_ = nullptr;
  release_input(source_);
  if (audio_source_ != nullptr) release_input(audio_source_);
  const auto begun = files();
  for (const auto& file : begun) mark_closed(file);
  if (!begun.empty() && !has_samples(begun.back())) forget_empty(begun.back());
  on_sink_eos();
}

std::vector<std::filesystem::path> Recorder::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

}  // namespace standin
