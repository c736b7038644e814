/*
 * Takes in one publisher's WebRTC media, in a GStreamer pipeline of its own, and hands it to
 * readers and, when the settings ask for it, to a recorder. publish() starts the pipeline and
 * negotiates; when the video pad appears, on_publisher_pad() builds a chain ending in a tee, and
 * on_media_ready() stores that tee on the main loop. Until then add_reader() fails. Each reader
 * hangs on the tees by its own queues and payloaders, so it can leave while the others play.
 * close() ends the sessions, waits for the recorder and then stops the pipeline: closing_ marks
 * the start of this, closed_ its end.
 */
#include "standin/media_path.hpp"

#include <gst/video/video.h>

#include "standin/gst_plumbing.hpp"
#include "standin/log.hpp"
#include "standin/main_context.hpp"

namespace standin {
namespace {

// One timer serves every session of the path. It starts when the first of them connects and runs
// until the path is destroyed, so a silent peer is dropped up to two seconds after its session
// first counts as silent.
constexpr unsigned kWatchdogPeriodMs = 2000;
// Delay of the second keyframe request for a new reader.
constexpr unsigned kKeyframeRetryMs = 1000;
// The publisher is asked for a keyframe this often while it publishes: a lost keyframe
// otherwise leaves readers without a picture and the recording without a place to split
// until the encoder sends one of its own, which WebRTC encoders put off for minutes.
constexpr unsigned kKeyframeRequestPeriodMs = 2000;
// Media a slow reader may fall behind by before its oldest packets are dropped.
constexpr guint kReaderQueueBuffers = 120;

// gst_structure_get_string gives null for a field the caps lack, and a std::string must not be
// built from null.
const char* nonnull(const char* text) {
  return text != nullptr ? text : "";
}

}  // namespace

// One stream sent to a reader: tee pad -> queue -> payloader -> webrtcbin.
struct MediaPath::Branch {
  // Borrowed: either the path's video tee or its audio tee, both owned by the pipeline.
  GstElement* tee = nullptr;
  // An owned reference. Null until add_reader() requests the pad, and null again once
  // drop_reader() has released it.
  GstPad* tee_pad = nullptr;
  // The queue and the payloader belong to the pipeline from add_branch() on; these pointers hold
  // no reference.
  GstElement* queue = nullptr;
  GstElement* pay = nullptr;
  // Unlinked from the tee, so that it can be taken down.
  bool unlinked = false;
};

// Shared, because the unlink callbacks of drop_reader() still need it after it has left readers_.
// They also point into `branches`, which must not grow once they are set.
struct MediaPath::Reader {
  std::shared_ptr<WebRtcSession> session;
  // Its video, then its audio when it takes the path's audio.
  std::vector<Branch> branches;
};

std::shared_ptr<MediaPath> MediaPath::create(std::string name, PathSettings settings,
                                             PathRegistry& registry, IceSettings ice) {
  // The bus watch is set here and not in the constructor, where weak_from_this() is still empty.
  // Its message handler holds the path weakly, so the watch does not keep the path alive.
  auto path = std::shared_ptr<MediaPath>(
      new MediaPath(std::move(name), std::move(settings), registry, std::move(ice)));
  watch_bus(
      path->pipeline_, [](GstObject* source) { Recorder::stop_input_of(source); },
      [weak = path->weak_from_this()](GstMessage* message) {
        if (auto self = weak.lock()) self->on_bus_message(message);
      });
  return path;
}

MediaPath::MediaPath(std::string name, PathSettings settings, PathRegistry& registry,
                     IceSettings ice)
    : name_(std::move(name)),
      settings_(std::move(settings)),
      registry_(registry),
      ice_(std::move(ice)) {
  pipeline_ = gst_pipeline_new(nullptr);
}

MediaPath::~MediaPath() {
  // The timers and the bus watch live in the main context and not in this object, so each has to
  // be removed by hand.
  if (watchdog_ != 0) g_source_remove(watchdog_);
  if (keyframe_timer_ != 0) g_source_remove(keyframe_timer_);
  if (pipeline_ != nullptr) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    // GStreamer requires an element to be in the NULL state before its last reference goes; this
    // also ends the streaming threads.
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  // Readers still listed were never taken down by drop_reader(), so their pad references are
  // dropped here. The pads themselves went with the pipeline.
  for (auto& [id, reader] : readers_) {
    for (auto& branch : reader->branches) {
      if (branch.tee_pad) gst_object_unref(branch.tee_pad);
    }
  }
}

// Builds the callbacks a session reports through. They hold the path weakly, since the path owns
// the session and a strong pointer would tie the two in a cycle, and they name the session by id,
// so a report about one already dropped finds nothing.
WebRtcSession::Events MediaPath::session_events(const std::string& session_id,
                                                const std::string& remote, bool publisher) {
  auto weak = weak_from_this();
  WebRtcSession::Events events;
  events.left = [weak, session_id](const char* why) {
    if (auto self = weak.lock()) self->on_session_left(session_id, why);
  };
  events.connected = [weak, session_id] {
    if (auto self = weak.lock()) self->on_session_connected(session_id);
  };
  events.secured = [weak, session_id] {
    if (auto self = weak.lock()) self->on_reader_secured(session_id);
  };
  if (publisher) {
    events.pad_added = [weak](GstPad* pad) {
      if (auto self = weak.lock()) self->on_publisher_pad(pad);
    };
  } else {
    // A reader enters the registry with this event, not when add_reader() builds it, so one whose
    // setup fails before then is never listed.
    events.answered = [weak, session_id, remote] {
      auto self = weak.lock();
      if (!self) return;
      SessionInfo info;
      info.id = session_id;
      info.remote_address = remote;
      self->registry_.add_reader(self->name_, info);
    };
  }
  return events;
}

// Finds a reader or the publisher by id; null for an id the path does not know, which callers have
// to check.
std::shared_ptr<WebRtcSession> MediaPath::session(const std::string& session_id) const {
  auto found = readers_.find(session_id);
  if (found != readers_.end()) return found->second->session;
  return publisher_ && publisher_->id() == session_id ? publisher_ : nullptr;
}

// Creates everything that can be missing before it touches the path's state, so a failure leaves
// the path as it was and is reported through `answer`.
void MediaPath::publish(const std::string& session_id, const std::string& remote_address,
                        const std::string& offer_sdp, VideoCodec codec, bool opus,
                        AnswerCallback answer) {
  GstElement* audio_depay = opus ? make_element("rtpopusdepay") : nullptr;
  GstElement* audio_tee = opus ? make_element("tee") : nullptr;
  auto peer = !opus || (audio_depay != nullptr && audio_tee != nullptr)
                  ? WebRtcSession::create(session_id, remote_address, true, ice_, answer,
                                          session_events(session_id, remote_address, true))
                  : nullptr;
  if (!peer) {
    // Not in the pipeline yet, so no bin would free them.
    for (GstElement* element : {audio_depay, audio_tee}) {
      if (element != nullptr) gst_object_unref(element);
    }
    answer(std::unexpected(std::string("the media elements for WebRTC are missing")));
    return;
  }
  audio_depay_ = audio_depay;
  audio_tee_ = audio_tee;
  publisher_ = peer;
  publisher_id_ = session_id;
  gst_bin_add(GST_BIN(pipeline_), peer->webrtcbin());
  if (opus) {
    // Ready before the audio arrives, so that every reader and the recording take it up
    // whichever of audio and video comes first.
    g_object_set(audio_tee_, "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), audio_depay_, audio_tee_, nullptr);
    gst_element_link(audio_depay_, audio_tee_);
  }
  // Comes before negotiate(), because webrtcbin does its negotiation on a thread that it starts
  // when it leaves the NULL state.
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  // Without codec preferences webrtcbin answers with the first codec offered, usually VP8
  // for video.
  codec_ = codec;
  std::vector<const char*> wanted = {
      codec == VideoCodec::h264
          ? "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000"
      : codec == VideoCodec::h265
          ? "application/x-rtp,media=video,encoding-name=H265,clock-rate=90000"
          : "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000"};
  if (opus) wanted.push_back("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000");
  for (const char* description : wanted) {
    GstCaps* caps = gst_caps_from_string(description);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    // One receiving transceiver per wanted kind, in place before the offer is applied. The signal
    // hands back a reference of our own; webrtcbin keeps the transceiver through its own.
    g_signal_emit_by_name(peer->webrtcbin(), "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver != nullptr) gst_object_unref(transceiver);
  }
  peer->negotiate(offer_sdp);
}

// Builds a reader in a fixed order: session, branches, running elements, links to the tees, and
// negotiation last, when webrtcbin already knows every stream it is to send. Without a video tee,
// before the publisher's video has arrived, the reader is refused.
void MediaPath::add_reader(const std::string& session_id, const std::string& remote_address,
                           const std::string& offer_sdp, const ReaderMedia& media,
                           AnswerCallback answer) {
  auto session = tee_ ? WebRtcSession::create(session_id, remote_address, false, ice_, answer,
                                              session_events(session_id, remote_address, false))
                      : nullptr;
  if (!session) {
    answer(std::unexpected(std::string("the media elements for WebRTC are missing")));
    return;
  }
  log_debug("WebRTC", "path " + name_ + " before reader " + session_id + ": " + census());
  auto reader = std::make_shared<Reader>(Reader{session, {}});
  gst_bin_add(GST_BIN(pipeline_), session->webrtcbin());
  bool built = false;
  // VP8 falls under H.264 here: on_publisher_pad() has turned it into H.264 before it reaches the
  // tee.
  const bool h265 = codec_ == VideoCodec::h265;
  if (GstElement* pay = make_element(h265 ? "rtph265pay" : "rtph264pay")) {
    // Sends the parameter sets with every keyframe. The tee's stream carries them in its caps and
    // not among the frames, and a reader that joins late could not decode without them.
    g_object_set(pay, "config-interval", -1, nullptr);
    if (!h265) g_object_set(pay, "aggregate-mode", 1, nullptr);
    GstCaps* codec =
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name",
                            G_TYPE_STRING, h265 ? "H265" : "H264", "clock-rate", G_TYPE_INT, 90000,
                            "payload", G_TYPE_INT, media.payload, nullptr);
    built = add_branch(*reader, tee_, pay, codec, media.section);
  }
  // A reader that asks for audio on a path without any gets the video alone; that is no failure.
  if (built && audio_tee_ != nullptr && media.audio_payload) {
    GstElement* pay = make_element("rtpopuspay");
    GstCaps* codec =
        gst_caps_new_simple("application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name",
                            G_TYPE_STRING, "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload",
                            G_TYPE_INT, *media.audio_payload, nullptr);
    built = pay != nullptr && add_branch(*reader, audio_tee_, pay, codec, media.audio_section);
  }
  // Downstream elements start first and the tee is linked last. A buffer pushed into an element
  // that is not running comes back as flushing, and the tee would pass that up to the publisher's
  // chain, which serves everyone.
  gst_element_sync_state_with_parent(session->webrtcbin());
  for (auto& branch : reader->branches) {
    gst_element_sync_state_with_parent(branch.pay);
    gst_element_sync_state_with_parent(branch.queue);
    branch.tee_pad = gst_element_request_pad_simple(branch.tee, "src_%u");
    GstPad* queue_sink = gst_element_get_static_pad(branch.queue, "sink");
    gst_pad_link(branch.tee_pad, queue_sink);
    gst_object_unref(queue_sink);
  }
  readers_[session_id] = reader;
  // Checked only now because a branch built before the failure is linked like any other by this
  // point, so drop_reader() can take it down in the usual way.
  if (!built) {
    drop_reader(reader);
    return;
  }
  session->negotiate(offer_sdp);
}

// Adds a stream to a reader whose packets leave through `pay`, sent in `codec` (which it
// takes) on a sending transceiver of its own. Linked to `tee` once the reader's elements run.
bool MediaPath::add_branch(Reader& reader, GstElement* tee, GstElement* pay, GstCaps* codec,
                           std::size_t section) {
  // The branch takes over `pay` and `codec`, so both are released here when the queue is missing.
  GstElement* queue = make_element("queue");
  if (queue == nullptr) {
    gst_object_unref(pay);
    gst_caps_unref(codec);
    return false;
  }
  // A slow reader loses packets instead of holding up the publisher and the recording.
  g_object_set(queue, "leaky", 2, "max-size-buffers", kReaderQueueBuffers, "max-size-bytes", 0u,
               "max-size-time", guint64(0), nullptr);
  // The answer names each stream's SSRC: without it (and without the MID header extension,
  // which webrtcbin does not answer) the browser cannot tell which transceiver the packets
  // belong to and drops them.
  const guint ssrc = g_random_int();
  // The payload type and SSRC must agree between what is announced and what is sent. With payload
  // 102 in the caps, the answer names 102 and the payloader stamps 102 on each packet, both with
  // the same random SSRC.
  int payload = 0;
  gst_structure_get_int(gst_caps_get_structure(codec, 0), "payload", &payload);
  gst_caps_set_simple(codec, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(pay, "pt", static_cast<guint>(payload), "ssrc", ssrc, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), queue, pay, nullptr);

  // A pad named after the offer's section binds its transceiver to that section. Left to
  // itself webrtcbin pairs unbound transceivers with sections by kind alone when the answer
  // is applied, and a video transceiver paired with the audio section has no transport yet,
  // on which webrtcbin aborts.
  const std::string pad_name = "sink_" + std::to_string(section);
  // For section 1 this asks for "sink_1".
  GstPad* sink = gst_element_request_pad_simple(reader.session->webrtcbin(), pad_name.c_str());
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    // Has to be set before negotiate(), since the answer is made from the transceiver's direction
    // and preferences.
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", codec, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(codec);
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  gst_pad_link(pay_src, sink);
  // Counted behind the payloader, so RTP headers are included, and booked as sent bytes (the last
  // argument). The registry is held by plain pointer and must outlive the pipeline.
  count_buffer_bytes(pay_src, [registry = &registry_, name = name_, id = reader.session->id()](
                                  std::uint64_t size) { registry->add_bytes(name, id, 0, size); });
  gst_object_unref(pay_src);
  gst_object_unref(sink);
  gst_element_link(queue, pay);
  // The tee pad stays null here; add_reader() requests it once the elements run.
  reader.branches.push_back(Branch{tee, nullptr, queue, pay});
  return true;
}

void MediaPath::on_session_connected(const std::string& session_id) {
  auto peer = session(session_id);
  if (!peer) return;
  // Later sessions find the timer already running and share it.
  if (watchdog_ == 0) {
    watchdog_ = run_every(kWatchdogPeriodMs, [weak = weak_from_this()] {
      auto self = weak.lock();
      if (self && !self->closing_) self->check_silence();
    });
  }
  log_info("WebRTC", std::string(peer->publisher() ? "publisher " : "reader ") + session_id +
                         " connected to path " + name_ + " from " + peer->remote());
}

void MediaPath::check_silence() {
  const gint64 now = g_get_monotonic_time();
  // The ids are collected first because on_session_left() erases from readers_, which would break
  // a loop over it.
  std::vector<std::string> silent;
  if (publisher_ && publisher_->silent(now)) silent.push_back(publisher_->id());
  for (auto& [id, reader] : readers_) {
    if (reader->session->silent(now)) silent.push_back(id);
  }
  for (const auto& id : silent) on_session_left(id, "stopped sending");
}

void MediaPath::on_reader_secured(const std::string& session_id) {
  if (closing_ || !readers_.contains(session_id)) return;
  // A reader can decode nothing before a keyframe, and one sent before its DTLS handshake
  // ended is lost: ask the publisher now, and once more in case that one is lost as well.
  request_keyframe();
  // The timer's id is not kept, so nothing cancels it: the weak pointer and closing_ make it do
  // nothing if the path goes within that second.
  run_later(kKeyframeRetryMs, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->closing_) self->request_keyframe();
  });
}

// Losing the publisher closes the whole path, while losing a reader drops that reader alone. A
// publisher's report during closing is ignored, since close() ends that session itself.
void MediaPath::on_session_left(const std::string& session_id, const char* why) {
  if (publisher_ && publisher_->id() == session_id) {
    if (closing_) return;
    log_info("WebRTC", "publisher " + session_id + " of path " + name_ + " " + why);
    close();
    return;
  }
  auto found = readers_.find(session_id);
  if (found == readers_.end()) return;
  log_info("WebRTC", "reader " + session_id + " of path " + name_ + " " + why);
  drop_reader(found->second);
}

// Candidates for an unknown session, such as one that has just ended, are dropped without an
// error.
void MediaPath::add_remote_candidates(const std::string& session_id, const std::string& fragment) {
  if (auto peer = session(session_id)) peer->add_remote_candidates(fragment);
}

bool MediaPath::has_reader(const std::string& session_id) const {
  return readers_.contains(session_id);
}

void MediaPath::remove_reader(const std::string& session_id) {
  auto found = readers_.find(session_id);
  if (found == readers_.end()) return;
  log_info("WebRTC", "reader " + session_id + " of path " + name_ + " ended its session");
  drop_reader(found->second);
}

// Takes the pointer by value: callers pass the entry inside readers_, which the erase below
// destroys. The reader leaves the map before its callback and close() run, so a report they cause
// finds no reader and cannot drop it twice.
void MediaPath::drop_reader(std::shared_ptr<Reader> reader) {
  const std::string id = reader->session->id();
  registry_.remove_reader(name_, id);
  readers_.erase(id);
  if (on_reader_ended) on_reader_ended(*this, id);
  reader->session->close("the session could not be set up");
  // Unlink each branch from its tee while no buffer passes; once all are unlinked, take the
  // reader down on the main loop, its webrtcbin first: a branch's queue may be pushing into
  // it, held by a sink pad that waits for negotiation, and only that pad's deactivation lets
  // the queue stop.
  auto take_down = [weak = weak_from_this(), reader] {
    // Called once per branch, and only the last call goes on. With video and audio, the first
    // unlink returns here and the second takes the reader down.
    for (const auto& branch : reader->branches) {
      if (!branch.unlinked) return;
    }
    auto self = weak.lock();
    // Once the path is closed or gone, its pipeline is no longer changed: the elements are still
    // stopped, but stay in it, and only our own pad references are dropped.
    const bool in_pipeline = self && !self->closed_;
    gst_element_set_state(reader->session->webrtcbin(), GST_STATE_NULL);
    for (auto& branch : reader->branches) {
      for (GstElement* element : {branch.queue, branch.pay}) {
        // Stopped before the removal, which may drop the last reference to the element.
        gst_element_set_state(element, GST_STATE_NULL);
        if (in_pipeline) gst_bin_remove(GST_BIN(self->pipeline_), element);
      }
      if (branch.tee_pad != nullptr) {
        // Releasing takes the pad off the tee; the unref after it drops the reference that the
        // request gave us.
        if (in_pipeline) gst_element_release_request_pad(branch.tee, branch.tee_pad);
        gst_object_unref(branch.tee_pad);
        branch.tee_pad = nullptr;
      }
    }
    if (in_pipeline) {
      gst_bin_remove(GST_BIN(self->pipeline_), reader->session->webrtcbin());
      log_debug("WebRTC", "path " + self->name_ + " after reader " + reader->session->id() + ": " +
                              self->census());
    }
  };
  // Without a branch no unlink callback would ever come, so the webrtcbin is taken down directly.
  if (reader->branches.empty()) {
    take_down();
    return;
  }
  for (auto& branch : reader->branches) {
    // The pointer to the branch stays valid because take_down, captured with it, holds the reader.
    unlink_when_idle(branch.tee_pad, [take_down, &branch] {
      branch.unlinked = true;
      take_down();
    });
  }
}

// Counts the pipeline's direct children and the source pads of both tees, the recorder's included,
// for the debug lines before and after a reader. A reader of video and audio adds five elements
// (one webrtcbin, two queues, two payloaders) and two tee branches; with nothing else changed, the
// count falls back when it leaves.
std::string MediaPath::census() const {
  unsigned branches = 0;
  for (GstElement* tee : {tee_, audio_tee_}) {
    if (tee != nullptr) branches += GST_ELEMENT(tee)->numsrcpads;
  }
  return std::to_string(GST_BIN_NUMCHILDREN(pipeline_)) + " elements, " + std::to_string(branches) +
         " tee branches";
}

// Handles errors and warnings and ignores all other messages. An error from the recorder's
// elements restarts the recording; the rest are logged and the path carries on.
void MediaPath::on_bus_message(GstMessage* message) {
  const bool is_error = GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR;
  if (!is_error && GST_MESSAGE_TYPE(message) != GST_MESSAGE_WARNING) return;
  GError* error = nullptr;
  gchar* debug = nullptr;
  if (is_error) {
    gst_message_parse_error(message, &error, &debug);
  } else {
    gst_message_parse_warning(message, &error, &debug);
  }
  std::string text = std::string(GST_OBJECT_NAME(GST_MESSAGE_SRC(message))) + ": " +
                     (error ? error->message : "unknown problem");
  // GStreamer's own account of the cause, which the short message leaves out.
  if (debug != nullptr && *debug != '\0') text += " (" + std::string(debug) + ")";
  g_clear_error(&error);
  g_free(debug);
  const bool recording_failed = is_error && recorder_ && recorder_->owns(GST_MESSAGE_SRC(message));
  if (recording_failed) {
    log_path_line(LogLevel::error, name_, "recorder", text);
  } else if (is_error) {
    log_error("WebRTC", "path " + name_ + ": " + text);
  } else {
    log_warn("WebRTC", "path " + name_ + ": " + text);
  }
  if (recording_failed) restart_recorder();
}

void MediaPath::restart_recorder() {
  // Leaves recorder_ empty while the failed one is abandoned, so a failure it reports meanwhile no
  // longer matches in start_recorder()'s callback and cannot start a second restart. The local
  // pointer keeps it alive until then.
  auto failed = std::move(recorder_);
  recorder_.reset();
  if (closing_) {
    // close() waits for this recorder; taking it down ends that wait.
    recorder_ = failed;
    failed->abandon();
    return;
  }
  failed->abandon();
  log_path_line(LogLevel::warn, name_, "recorder", "recording starts again at the next keyframe");
  start_recorder();
}

void MediaPath::start_recorder() {
  recorder_ = Recorder::create(pipeline_, name_, settings_);
  // The plain pointer is compared and never followed: it tells a report of the current recorder
  // from a late one of a recorder already replaced.
  recorder_->on_failure = [weak = weak_from_this(), failed = recorder_.get()] {
    if (auto self = weak.lock(); self && self->recorder_.get() == failed) self->restart_recorder();
  };
  GstPad* video = gst_element_request_pad_simple(tee_, "src_%u");
  GstPad* audio =
      audio_tee_ != nullptr ? gst_element_request_pad_simple(audio_tee_, "src_%u") : nullptr;
  // A recorder that does not start is let go, and the path serves its readers without recording.
  if (!recorder_->start(video, audio)) recorder_.reset();
  gst_object_unref(video);
  if (audio != nullptr) gst_object_unref(audio);
}

// Does nothing before the video is ready.
void MediaPath::request_keyframe() {
  if (tee_ == nullptr) return;
  // Upstream through the parser and depayloader, whose RTP session asks the publisher.
  GstPad* sink = gst_element_get_static_pad(tee_, "sink");
  // Pushed from a sink pad, the event travels to the element before it, and so on upstream.
  gst_pad_push_event(sink,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(sink);
  if (video_depay_ == nullptr) return;
  // Transcoded video: the request above reached our encoder, which keeps it.
  GstPad* depay_src = gst_element_get_static_pad(video_depay_, "src");
  // Sent to a source pad, the event enters the depayloader as if from the element after it, which
  // bypasses the encoder.
  gst_pad_send_event(depay_src,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(depay_src);
}

// Sorts a new pad by its caps: Opus goes to the depayloader publish() prepared, supported video
// gets a new chain, and the remaining media goes to a sink that discards it.
void MediaPath::on_publisher_pad(GstPad* pad) {
  // Runs on a streaming thread of webrtcbin: builds the chain and hands over to the main loop.
  GstCaps* caps = gst_pad_get_current_caps(pad);
  // A pad may have no caps fixed yet; the query then gives those it could carry.
  if (caps == nullptr) caps = gst_pad_query_caps(pad, nullptr);
  const GstStructure* structure = gst_caps_get_structure(caps, 0);
  const std::string media = nonnull(gst_structure_get_string(structure, "media"));
  const std::string encoding = nonnull(gst_structure_get_string(structure, "encoding-name"));
  gst_caps_unref(caps);

  if (media == "audio" && encoding == "OPUS" && audio_depay_ != nullptr) {
    GstPad* depay_sink = gst_element_get_static_pad(audio_depay_, "sink");
    const bool linked = gst_pad_link(pad, depay_sink) == GST_PAD_LINK_OK;
    gst_object_unref(depay_sink);
    if (linked) {
      count_received_bytes(pad);
      return;
    }
  }
  if (media != "video" || (encoding != "H264" && encoding != "H265" && encoding != "VP8")) {
    // Anything else is received and dropped: the recordings and readers carry H.264 video
    // and Opus audio.
    if (media == "audio") {
      log_warn("WebRTC", "path " + name_ + ": the publisher's audio (" + encoding +
                             ") is not Opus and is left out");
    }
    // A pad left unlinked would return not-linked upstream and could stop the session with an
    // error. Without "async" the sink does not make the pipeline wait for a first buffer, and
    // without "sync" it discards at once.
    GstElement* sink = make_element("fakesink");
    g_object_set(sink, "async", FALSE, "sync", FALSE, nullptr);
    gst_bin_add(GST_BIN(pipeline_), sink);
    gst_element_sync_state_with_parent(sink);
    GstPad* sink_pad = gst_element_get_static_pad(sink, "sink");
    gst_pad_link(pad, sink_pad);
    gst_object_unref(sink_pad);
    return;
  }

  std::vector<GstElement*> chain;
  if (encoding == "H264") {
    chain = {make_element("rtph264depay"), make_element("h264parse")};
  } else if (encoding == "H265") {
    chain = {make_element("rtph265depay"), make_element("h265parse")};
  } else {
    GstElement* encoder = make_element("x264enc");
    if (encoder) {
      // The settings favour low delay over compression; "key-int-max" allows at most 120 frames
      // between keyframes when none is asked for.
      g_object_set(encoder, "tune", 0x4 /* zerolatency */, "speed-preset", 1 /* ultrafast */,
                   "key-int-max", 120u, nullptr);
    }
    GstElement* profile = make_element("capsfilter");
    if (profile) {
      // The H.264 profile that WebRTC browsers have to support; it has no B-frames.
      GstCaps* baseline = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
      g_object_set(profile, "caps", baseline, nullptr);
      gst_caps_unref(baseline);
    }
    chain = {make_element("rtpvp8depay"),
             make_element("vp8dec"),
             make_element("videoconvert"),
             encoder,
             profile,
             make_element("h264parse")};
    log_info("WebRTC", "path " + name_ + ": the publisher sends VP8, which is turned into H.264");
  }
  // These caps make the parser before it deliver whole frames in one fixed format, so that readers
  // and recorder take the same stream whatever was published.
  GstElement* access_units = make_element("capsfilter");
  GstElement* tee = make_element("tee");
  chain.push_back(access_units);
  chain.push_back(tee);
  for (GstElement* element : chain) {
    if (element == nullptr) {
      // None of them is in the pipeline yet, so each one that was made is released by hand.
      for (GstElement* other : chain) {
        if (other) gst_object_unref(other);
      }
      return;
    }
  }
  GstCaps* avc =
      gst_caps_from_string(encoding == "H265" ? "video/x-h265,stream-format=hvc1,alignment=au"
                                              : "video/x-h264,stream-format=avc,alignment=au");
  g_object_set(access_units, "caps", avc, nullptr);
  gst_caps_unref(avc);
  // Keeps the stream flowing while there is neither a reader nor a recorder; otherwise the tee
  // would report not-linked upstream.
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  // All are added before any is linked, since elements link only inside the same bin, and all run
  // before the publisher's pad is joined, so the first packet finds them ready.
  for (GstElement* element : chain) gst_bin_add(GST_BIN(pipeline_), element);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
  for (GstElement* element : chain) gst_element_sync_state_with_parent(element);

  count_received_bytes(pad);
  GstPad* depay_sink = gst_element_get_static_pad(chain.front(), "sink");
  gst_pad_link(pad, depay_sink);
  gst_object_unref(depay_sink);

  // Null unless the video is transcoded, which is how request_keyframe() knows whether its second
  // event is needed. Both elements get a reference for the trip to the main loop, as the path may
  // be destroyed before the work runs.
  GstElement* transcoded = encoding == "VP8" ? GST_ELEMENT(gst_object_ref(chain.front())) : nullptr;
  gst_object_ref(tee);
  run_on_main([weak = weak_from_this(), tee, transcoded] {
    if (auto self = weak.lock()) self->on_media_ready(tee, transcoded);
    gst_object_unref(tee);
    if (transcoded != nullptr) gst_object_unref(transcoded);
  });
}

void MediaPath::count_received_bytes(GstPad* pad) {
  // The id is copied on a streaming thread; publish() sets it before negotiation, so before a pad
  // can appear.
  count_buffer_bytes(pad, [registry = &registry_, name = name_, id = publisher_id_](
                              std::uint64_t size) { registry->add_bytes(name, id, size, 0); });
}

void MediaPath::on_media_ready(GstElement* tee, GstElement* depay) {
  // The first video stream wins: the tee of a further one is ignored.
  if (closing_ || tee_ != nullptr) return;
  // Set before on_online runs, so that a reader added from that callback is accepted.
  tee_ = tee;
  video_depay_ = depay;
  if (on_online) on_online(*this);
  SessionInfo info;
  info.id = publisher_id_;
  info.remote_address = publisher_ ? publisher_->remote() : "";
  if (!registry_.set_publisher(name_, info)) {
    log_warn("WebRTC", "path " + name_ + " already had a publisher");
  }
  const std::string video = codec_ == VideoCodec::h265 ? "H265" : "H264";
  if (audio_tee_ != nullptr) {
    registry_.set_tracks(name_, {video, "Opus"});
  } else {
    registry_.set_tracks(name_, {video});
  }
  log_info("WebRTC", "path " + name_ + " is online: publisher " + publisher_id_ + " sends video" +
                         (audio_tee_ != nullptr ? " and audio" : ""));
  // The recorder is attached before the keyframe is requested, so that the keyframe reaches it
  // too.
  if (settings_.record) start_recorder();
  request_keyframe();
  keyframe_timer_ = run_every(kKeyframeRequestPeriodMs, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (self && !self->closing_) self->request_keyframe();
  });
}

// May be called repeatedly: a call during closing adds its `done` to the waiters, and one after it
// has `done` run through run_on_main() without repeating any step.
void MediaPath::close(std::function<void()> done) {
  if (closed_) {
    if (done) run_on_main(std::move(done));
    return;
  }
  if (done) close_waiters_.push_back(std::move(done));
  if (closing_) return;
  // Set before the sessions are closed, so that the publisher's own report of leaving does not log
  // it as a departure.
  closing_ = true;
  if (keyframe_timer_ != 0) g_source_remove(keyframe_timer_);
  keyframe_timer_ = 0;
  registry_.clear_publisher(name_, publisher_id_);
  // A copy, so that the loop stays valid if closing a session leads to a change of readers_.
  auto readers = readers_;
  for (auto& [id, reader] : readers) {
    registry_.remove_reader(name_, id);
    reader->session->close("the path closed");
  }
  if (publisher_) publisher_->close("the session could not be set up");
  auto finish = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    // Stopped only after the recorder is done, because it still needs a running pipeline to
    // complete its file.
    gst_element_set_state(self->pipeline_, GST_STATE_NULL);
    // Set before the callbacks, so that a close() called from one of them takes the short way out.
    self->closed_ = true;
    log_info("WebRTC", "path " + self->name_ + " is offline");
    auto waiters = std::move(self->close_waiters_);
    if (self->on_closed) self->on_closed(*self);
    for (auto& waiter : waiters) waiter();
  };
  if (recorder_) {
    // The pipeline keeps running until the recorder calls back; if it fails instead,
    // restart_recorder() abandons it, which ends the wait.
    recorder_->finish(finish);
  } else {
    run_on_main(finish);
  }
}

}  // namespace standin
