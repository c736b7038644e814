#include "standin/recorder.hpp"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <gst/app/gstappsink.h>
#include <gst/video/video.h>

#include <cmath>
#include <limits>
#include <set>
#include <system_error>

#include "common/private_folders.hpp"
#include "standin/log.hpp"
#include "standin/main_context.hpp"
#include "standin/record_path.hpp"

namespace standin {
namespace {

// Longest wait for the last fragment to be written after EOS.
constexpr unsigned kFinishTimeoutMs = 5000;
// Room in each input's queue while the disk is slow; never block the live stream's threads.
constexpr guint64 kQueueTime = 10 * GST_SECOND;
// A split waits for a keyframe; a request that went unanswered this long is sent again.
constexpr std::uint64_t kKeyframeRetry = GST_SECOND;
// A gap between frames this long is a stall, not the frame rate.
constexpr std::uint64_t kStall = GST_SECOND;
// While the video stalls the audio goes on: once it is this far past the fragment's planned
// end, the fragment is written without waiting for the next frame. This bounds the audio
// held in memory to about a part duration and this much more.
constexpr std::uint64_t kVideoStallGrace = GST_SECOND;
// Until the first frames tell the frame rate.
constexpr std::uint64_t kDefaultFrameInterval = GST_SECOND / 30;
// An Opus frame without a duration lasts as long as the frames WebRTC sends.
constexpr std::uint64_t kDefaultAudioFrame = 20 * GST_MSECOND;

// After a failed write, a new segment begins only once the disk holding it has this much
// free: truncating the failed fragment gives back a few kilobytes, which would otherwise
// begin a segment of one fragment, fail again and log again at every keyframe while the
// disk stays full. Some seconds of video at common bit rates.
constexpr std::uint64_t kResumeFreeBytes = 4 * 1024 * 1024;

using WeakRecorder = std::weak_ptr<Recorder>;
using FailedFlag = std::shared_ptr<std::atomic<bool>>;

// Marks the recorder's own elements with its failure flag, for errors reported on the
// elements' threads.
GQuark failed_flag_quark() {
  static const GQuark quark = g_quark_from_static_string("standin-recorder-failed");
  return quark;
}

// The segment files every recorder of the process is writing at this moment.
std::mutex open_segments_mutex;
std::set<std::filesystem::path> open_segments;

// Whether the file system of `file` (of its nearest existing folder) has room to record
// again after a failed write. When nothing can tell, the write is tried.
bool room_to_resume(const std::filesystem::path& file) {
  for (std::filesystem::path at = file.parent_path();; at = at.parent_path()) {
    struct statvfs figures {};
    if (::statvfs(at.c_str(), &figures) == 0) {
      return static_cast<std::uint64_t>(figures.f_bavail) * figures.f_frsize >= kResumeFreeBytes;
    }
    if (errno != ENOENT || at == at.parent_path()) return true;
  }
}

void mark_open(const std::filesystem::path& file) {
  std::lock_guard lock(open_segments_mutex);
  open_segments.insert(file);
}

void mark_closed(const std::filesystem::path& file) {
  std::lock_guard lock(open_segments_mutex);
  open_segments.erase(file);
}

void free_weak_notify(gpointer data) {
  delete static_cast<WeakRecorder*>(data);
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

std::string buffer_bytes(GstBuffer* buffer) {
  std::string bytes(gst_buffer_get_size(buffer), '\0');
  gst_buffer_extract(buffer, 0, bytes.data(), bytes.size());
  return bytes;
}

std::optional<Mp4Track> video_track_of(GstCaps* caps) {
  const GstStructure* format = gst_caps_get_structure(caps, 0);
  const GValue* config = gst_structure_get_value(format, "codec_data");
  if (config == nullptr || !GST_VALUE_HOLDS_BUFFER(config)) return std::nullopt;
  int width = 0;
  int height = 0;
  gst_structure_get_int(format, "width", &width);
  gst_structure_get_int(format, "height", &height);
  const auto config_bytes = buffer_bytes(gst_value_get_buffer(config));
  if (gst_structure_has_name(format, "video/x-h265")) {
    return h265_track(config_bytes, static_cast<std::uint32_t>(width),
                      static_cast<std::uint32_t>(height));
  }
  return h264_track(config_bytes, static_cast<std::uint32_t>(width),
                    static_cast<std::uint32_t>(height));
}

std::optional<Mp4Track> audio_track_of(GstCaps* caps) {
  const GstStructure* format = gst_caps_get_structure(caps, 0);
  // An encoder's stream header carries the whole set-up; an RTP stream has none and is
  // described by its channel count.
  if (const GValue* headers = gst_structure_get_value(format, "streamheader");
      headers != nullptr && GST_VALUE_HOLDS_ARRAY(headers) &&
      gst_value_array_get_size(headers) > 0) {
    const GValue* head = gst_value_array_get_value(headers, 0);
    if (GST_VALUE_HOLDS_BUFFER(head)) {
      if (auto setup = parse_opus_head(buffer_bytes(gst_value_get_buffer(head)))) {
        return opus_track(*setup);
      }
    }
  }
  int family = 0;
  gst_structure_get_int(format, "channel-mapping-family", &family);
  int channels = 2;
  gst_structure_get_int(format, "channels", &channels);
  if (family != 0 || channels < 1 || channels > 2) return std::nullopt;
  OpusSetup setup;
  setup.channels = static_cast<std::uint8_t>(channels);
  return opus_track(setup);
}

// The audio's description before its first frame reaches the recorder: from the format its
// pad announced, else Opus as WebRTC always announces it (two channels, RFC 7587 7), so that
// audio that begins after the segment's first fragment still has its track.
std::optional<Mp4Track> announced_audio_track(GstPad* source) {
  GstCaps* caps = gst_pad_get_current_caps(source);
  if (caps == nullptr) return opus_track(OpusSetup{});
  auto track = audio_track_of(caps);
  gst_caps_unref(caps);
  return track;
}

// `time` in a track's timescale from `origin`, both in nanoseconds of the stream.
std::uint64_t ticks(std::uint64_t time, std::uint64_t origin, std::uint32_t timescale) {
  const std::uint64_t since = time > origin ? time - origin : 0;
  return static_cast<std::uint64_t>(
      std::llround(static_cast<long double>(since) * timescale / GST_SECOND));
}

std::uint32_t tick_count(std::uint64_t from, std::uint64_t to) {
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(
      to > from ? to - from : 0, std::numeric_limits<std::uint32_t>::max()));
}

}  // namespace

std::shared_ptr<Recorder> Recorder::create(GstElement* pipeline, std::string path_name,
                                           PathSettings settings) {
  return std::shared_ptr<Recorder>(
      new Recorder(pipeline, std::move(path_name), std::move(settings)));
}

Recorder::Recorder(GstElement* pipeline, std::string path_name, PathSettings settings)
    : pipeline_(pipeline),
      path_name_(std::move(path_name)),
      settings_(std::move(settings)),
      policy_(settings_.record_segment_duration, settings_.record_part_duration),
      video_interval_(kDefaultFrameInterval) {}

Recorder::~Recorder() {
  if (finish_timer_ != 0) g_source_remove(finish_timer_);
  for (Input* input : {&video_, &audio_}) {
    if (input->source != nullptr) gst_object_unref(input->source);
  }
  close_segment();
}

bool Recorder::is_open_segment(const std::filesystem::path& file) {
  std::lock_guard lock(open_segments_mutex);
  return open_segments.contains(file);
}

bool Recorder::start(GstPad* video, GstPad* audio) {
  if (!start_input(video_, video)) return false;
  if (audio != nullptr && !start_input(audio_, audio)) return false;
  request_keyframe();
  return true;
}

bool Recorder::start_input(Input& input, GstPad* source) {
  input.queue = gst_element_factory_make("queue", nullptr);
  input.sink = gst_element_factory_make("appsink", nullptr);
  if (!input.queue || !input.sink) {
    log(LogLevel::error, "a GStreamer element for recording is missing");
    return false;
  }
  g_object_set(input.queue, "max-size-time", kQueueTime, "max-size-buffers", 0u, "max-size-bytes",
               0u, nullptr);
  // Not a clocked sink: samples are written as they come, and the pipeline's state does not
  // wait for it.
  g_object_set(input.sink, "sync", FALSE, "async", FALSE, nullptr);
  GstAppSinkCallbacks callbacks{};
  callbacks.eos = +[](GstAppSink*, gpointer data) {
    if (auto self = static_cast<WeakRecorder*>(data)->lock()) {
      std::lock_guard lock(self->mutex_);
      self->on_input_eos();
    }
  };
  callbacks.new_sample = +[](GstAppSink* sink, gpointer data) {
    GstSample* sample = gst_app_sink_pull_sample(sink);
    if (auto self = static_cast<WeakRecorder*>(data)->lock(); self && sample) {
      self->on_sample(sample, GST_ELEMENT(sink) == self->video_.sink);
    }
    if (sample) gst_sample_unref(sample);
    return GST_FLOW_OK;
  };
  gst_app_sink_set_callbacks(GST_APP_SINK(input.sink), &callbacks,
                             new WeakRecorder(weak_from_this()), free_weak_notify);
  gst_bin_add_many(GST_BIN(pipeline_), input.queue, input.sink, nullptr);
  if (!gst_element_link(input.queue, input.sink)) {
    log(LogLevel::error, "could not link the recorder");
    return false;
  }
  gst_element_sync_state_with_parent(input.sink);
  gst_element_sync_state_with_parent(input.queue);
  for (GstElement* element : {input.queue, input.sink}) {
    g_object_set_qdata_full(
        G_OBJECT(element), failed_flag_quark(), new FailedFlag(failed_),
        +[](gpointer data) { delete static_cast<FailedFlag*>(data); });
  }
  input.source = GST_PAD(gst_object_ref(source));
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
        // A segment's tracks are described once, in its header: the recording goes on in a
        // new recorder instead.
        guard->failed->store(true);
        run_on_main([weak = guard->recorder] {
          if (auto self = weak.lock()) self->on_input_changed();
        });
        return GST_PAD_PROBE_DROP;
      },
      new InputGuard{failed_, weak_from_this()},
      +[](gpointer data) { delete static_cast<InputGuard*>(data); });
  GstPad* queue_sink = gst_element_get_static_pad(input.queue, "sink");
  const bool linked = gst_pad_link(source, queue_sink) == GST_PAD_LINK_OK;
  gst_object_unref(queue_sink);
  if (!linked) {
    log(LogLevel::error, "could not link the recorder to the stream");
    return false;
  }
  std::lock_guard lock(mutex_);
  ++inputs_open_;
  return true;
}

void Recorder::on_sample(GstSample* sample, bool video) {
  if (failed_->load()) return;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (buffer == nullptr || segment == nullptr) return;
  const GstClockTime stamp = GST_BUFFER_DTS_OR_PTS(buffer);
  if (!GST_CLOCK_TIME_IS_VALID(stamp)) return;
  const GstClockTime time = gst_segment_to_running_time(segment, GST_FORMAT_TIME, stamp);
  if (!GST_CLOCK_TIME_IS_VALID(time)) return;
  std::lock_guard lock(mutex_);
  if (video) {
    on_video(sample, time);
  } else {
    on_audio(sample, time);
  }
}

void Recorder::on_video(GstSample* sample, std::uint64_t time) {
  if (!video_track_) {
    video_track_ = video_track_of(gst_sample_get_caps(sample));
    if (!video_track_) {
      log(LogLevel::error, "the video has no decoder configuration");
      failed_->store(true);
      return;
    }
  }
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  // Decode times never run backwards within a track.
  if (last_video_time_) time = std::max(time, *last_video_time_);
  const auto cut =
      policy_.on_frame(time, !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT));
  if (cut == SplitPolicy::Cut::kSkip) return;
  if (!anchor_) anchor_.emplace(std::chrono::system_clock::now(), time);
  if (last_video_time_ && time > *last_video_time_ && time - *last_video_time_ < kStall) {
    video_interval_ = time - *last_video_time_;
  }
  if (cut == SplitPolicy::Cut::kFragment || cut == SplitPolicy::Cut::kSegment) {
    write_fragment(time, false);
  }
  // A fragment that could not be written starts the recording over at a keyframe: this frame
  // would begin the next segment without one.
  if (!policy_.fragment_start()) return;
  if (cut == SplitPolicy::Cut::kSegment) {
    close_segment();
    keyframe_asked_at_.reset();
  }
  Pending frame;
  frame.time = time;
  const GstSegment* segment = gst_sample_get_segment(sample);
  if (GST_BUFFER_PTS_IS_VALID(buffer) && GST_BUFFER_DTS_IS_VALID(buffer)) {
    const GstClockTime shown =
        gst_segment_to_running_time(segment, GST_FORMAT_TIME, GST_BUFFER_PTS(buffer));
    if (GST_CLOCK_TIME_IS_VALID(shown)) {
      frame.composition = static_cast<std::int64_t>(shown) - static_cast<std::int64_t>(time);
    }
  }
  frame.sync = !GST_BUFFER_FLAG_IS_SET(buffer, GST_BUFFER_FLAG_DELTA_UNIT);
  frame.data = buffer_bytes(buffer);
  video_pending_.push_back(std::move(frame));
  last_video_time_ = time;
  if (policy_.split_due(time) &&
      (!keyframe_asked_at_ || time >= *keyframe_asked_at_ + kKeyframeRetry)) {
    keyframe_asked_at_ = time;
    run_on_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->request_keyframe();
    });
  }
}

void Recorder::on_audio(GstSample* sample, std::uint64_t time) {
  if (!audio_track_) {
    audio_track_ = audio_track_of(gst_sample_get_caps(sample));
    if (!audio_track_) {
      log(LogLevel::error, "the audio is not Opus of one or two channels");
      return;
    }
  }
  const auto fragment_start = policy_.fragment_start();
  // Audio from before the first keyframe has no video to go with.
  if (!fragment_start) return;
  if (last_audio_time_ && time < *last_audio_time_) return;
  last_audio_time_ = time;
  GstBuffer* buffer = gst_sample_get_buffer(sample);
  Pending frame;
  frame.time = time;
  if (GST_BUFFER_DURATION_IS_VALID(buffer)) frame.duration = GST_BUFFER_DURATION(buffer);
  frame.sync = true;
  frame.data = buffer_bytes(buffer);
  audio_pending_.push_back(std::move(frame));
  const std::uint64_t part =
      static_cast<std::uint64_t>(std::chrono::nanoseconds(settings_.record_part_duration).count());
  if (time >= *fragment_start + part + kVideoStallGrace) {
    write_fragment(std::nullopt, false);
    policy_.end_fragment(time);
  }
}

void Recorder::on_input_eos() {
  if (--inputs_open_ > 0) return;
  write_fragment(
      last_video_time_ ? std::optional(*last_video_time_ + video_interval_) : std::nullopt, true);
  close_segment();
  run_on_main([weak = weak_from_this()] {
    if (auto self = weak.lock()) self->on_sink_eos();
  });
}

void Recorder::write_fragment(std::optional<std::uint64_t> video_end, bool final) {
  if (!video_track_) return;
  // The audio that belongs to this fragment: before the video's end, or all of it when
  // there is no next frame to wait for.
  std::size_t audio_count = audio_pending_.size();
  if (video_end && !final) {
    audio_count = 0;
    while (audio_count < audio_pending_.size() && audio_pending_[audio_count].time < *video_end) {
      ++audio_count;
    }
  }
  if (video_pending_.empty() && audio_count == 0) return;
  if (!origin_) {
    origin_ = video_pending_.empty() ? audio_pending_.front().time : video_pending_.front().time;
    if (audio_count > 0) origin_ = std::min(*origin_, audio_pending_.front().time);
  }
  const bool new_file = segment_ == nullptr;
  if (new_file && write_failed_ && !room_to_resume(segment_name(*origin_))) {
    drop_fragment();
    return;
  }
  if (new_file) {
    std::vector<Mp4Track> tracks{*video_track_};
    if (audio_.source != nullptr && !audio_track_)
      audio_track_ = announced_audio_track(audio_.source);
    if (audio_.source != nullptr && audio_track_) tracks.push_back(*audio_track_);
    const std::filesystem::path file = segment_name(*origin_);
    if (auto created = xelvo::create_private_folders(file.parent_path()); !created) {
      log(LogLevel::error, file_error("mkdir", file.parent_path(), created.error()));
    }
    segment_ = std::make_unique<SegmentWriter>(file, std::move(tracks));
  }
  SegmentFragment fragment(segment_->tracks().size());
  std::vector<std::uint64_t> video_times;
  for (const auto& frame : video_pending_) video_times.push_back(frame.time);
  video_times.push_back(video_end.value_or(last_video_time_.value_or(0) + video_interval_));
  place(fragment[0], video_pending_, video_pending_.size(), video_times, 0);
  if (fragment.size() > 1) {
    std::vector<std::uint64_t> audio_times;
    for (std::size_t i = 0; i < audio_count; ++i) audio_times.push_back(audio_pending_[i].time);
    if (audio_count > 0) {
      const Pending& last = audio_pending_[audio_count - 1];
      audio_times.push_back(last.time + last.duration.value_or(kDefaultAudioFrame));
    }
    place(fragment[1], audio_pending_, audio_count, audio_times, 1);
  }
  auto written = segment_->append(fragment);
  if (!written) {
    if (!write_failed_) log(LogLevel::error, written.error());
    write_failed_ = true;
    // The segment ends at its last complete fragment, closed as any other.
    close_segment();
    drop_fragment();
    return;
  }
  video_pending_.clear();
  audio_pending_.erase(audio_pending_.begin(), audio_pending_.begin() + audio_count);
  write_failed_ = false;
  if (new_file && segment_->on_disk()) {
    files_.push_back(segment_->path());
    mark_open(segment_->path());
    log(LogLevel::info, "recording segment " + segment_->path().string());
  }
}

void Recorder::drop_fragment() {
  video_pending_.clear();
  // Audio that came ahead of the dropped video precedes the keyframe the recording starts
  // over at: kept, it would make a segment of sound alone at that keyframe.
  audio_pending_.clear();
  origin_.reset();
  policy_.restart();
}

void Recorder::place(std::vector<SegmentSample>& run, const std::vector<Pending>& pending,
                     std::size_t count, const std::vector<std::uint64_t>& times,
                     std::size_t track) const {
  // Each sample lasts until the next one starts; none starts before what the track already
  // holds, so that its decode times never run backwards.
  const std::uint32_t timescale = segment_->tracks()[track].timescale;
  std::uint64_t cursor = segment_->track_end(track);
  for (std::size_t i = 0; i < count; ++i) {
    const Pending& sample = pending[i];
    if (sample.time < *origin_) continue;
    const std::uint64_t start = std::max(ticks(sample.time, *origin_, timescale), cursor);
    const std::uint64_t end = std::max(ticks(times[i + 1], *origin_, timescale), start);
    const auto offset =
        std::llround(static_cast<long double>(sample.composition) * timescale / GST_SECOND);
    run.push_back(SegmentSample{start, tick_count(start, end), static_cast<std::int32_t>(offset),
                                sample.sync, sample.data});
    cursor = end;
  }
}

std::string Recorder::segment_name(std::uint64_t origin) const {
  // Segments are named in the stream's time from the wall-clock time of its first frame, so
  // that each segment starts where the one before ends.
  const auto since_anchor = std::chrono::nanoseconds(static_cast<std::int64_t>(origin) -
                                                     static_cast<std::int64_t>(anchor_->second));
  const auto time = anchor_->first +
                    std::chrono::duration_cast<std::chrono::system_clock::duration>(since_anchor);
  return expand_record_path(settings_.record_path, path_name_, time) + ".mp4";
}

void Recorder::close_segment() {
  if (segment_ != nullptr && segment_->on_disk()) {
    const std::filesystem::path file = segment_->path();
    if (auto closed = segment_->close(); !closed) {
      log(LogLevel::error, closed.error());
    } else {
      log(LogLevel::info, "segment closed " + file.string());
    }
    mark_closed(file);
  }
  segment_.reset();
  origin_.reset();
}

void Recorder::request_keyframe() {
  if (video_.queue == nullptr) return;
  GstPad* queue_src = gst_element_get_static_pad(video_.queue, "src");
  gst_pad_send_event(queue_src,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(queue_src);
}

void Recorder::finish(std::function<void()> done) {
  if (failed_->load() && !done_) {
    // A failed recorder takes no EOS: it is taken down instead.
    done_ = std::move(done);
    if (!abandoned_) {
      abandon();
    } else if (video_.queue == nullptr) {
      run_on_main([weak = weak_from_this()] {
        if (auto self = weak.lock()) self->on_sink_eos();
      });
    }
    return;
  }
  if (finishing_) return;
  finishing_ = true;
  done_ = std::move(done);
  if (video_.queue == nullptr) {
    run_on_main([weak = weak_from_this()] {
      if (auto self = weak.lock()) self->on_sink_eos();
    });
    return;
  }
  finish_timer_ = run_later(kFinishTimeoutMs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->finish_timer_ = 0;
      self->log(LogLevel::warn, "the last segment did not close in time");
      self->on_sink_eos();
    }
  });
  for (Input* input : {&video_, &audio_}) {
    if (input->queue == nullptr) continue;
    GstPad* queue_sink = gst_element_get_static_pad(input->queue, "sink");
    gst_pad_send_event(queue_sink, gst_event_new_eos());
    gst_object_unref(queue_sink);
  }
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
  log(LogLevel::warn, "the stream's format changed");
  if (on_failure) on_failure();
}

bool Recorder::owns(GstObject* object) const {
  for (GstElement* element : {video_.queue, video_.sink, audio_.queue, audio_.sink}) {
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
  if (video_.source == nullptr || video_.queue == nullptr) {
    run_on_main([self = shared_from_this()] { self->on_sink_eos(); });
    return;
  }
  // Each input is unlinked while no frame passes; the recorder is taken down on the main
  // context once all are.
  unlinks_pending_ = audio_.source != nullptr ? 2 : 1;
  for (GstPad* input : {video_.source, audio_.source}) {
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
  for (Input* input : {&video_, &audio_}) {
    if (input->queue == nullptr) continue;
    // Releases any of the recorder's threads waiting inside it, so that stopping them returns.
    GstPad* queue_sink = gst_element_get_static_pad(input->queue, "sink");
    gst_pad_send_event(queue_sink, gst_event_new_flush_start());
    gst_object_unref(queue_sink);
    for (GstElement* element : {input->queue, input->sink}) {
      gst_element_set_state(element, GST_STATE_NULL);
      gst_bin_remove(GST_BIN(pipeline_), element);
    }
    input->queue = input->sink = nullptr;
    release_input(input->source);
  }
  {
    // The segment closes with what reached the recorder.
    std::lock_guard lock(mutex_);
    write_fragment(
        last_video_time_ ? std::optional(*last_video_time_ + video_interval_) : std::nullopt, true);
    close_segment();
  }
  on_sink_eos();
}

void Recorder::log(LogLevel level, std::string_view message) const {
  log_path_line(level, path_name_, "recorder", message);
}

std::vector<std::filesystem::path> Recorder::files() const {
  std::lock_guard lock(mutex_);
  return files_;
}

}  // namespace standin
