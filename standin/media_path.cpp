#include "standin/media_path.hpp"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/sdp/sdp.h>
#include <gst/video/video.h>
#include <gst/webrtc/webrtc.h>
#include <interfaces.h>

#include <atomic>

#include "standin/log.hpp"
#include "standin/main_context.hpp"

namespace standin {
namespace {

// Longest wait for ICE gathering before answering with the candidates found so far.
constexpr unsigned kGatheringTimeoutMs = 10000;
// A session whose ICE has not connected this long after the answer is given up.
constexpr unsigned kConnectTimeoutMs = 30000;
// How long ICE may stay disconnected before the session counts as gone.
constexpr unsigned kDisconnectedGraceMs = 5000;
// A connected peer from which nothing (media, RTCP reports, DTLS) has arrived this long is
// gone: ICE alone does not notice a browser that closed or died, and browsers send RTCP
// reports about every second even while only receiving.
constexpr gint64 kSilenceTimeoutUs = 10 * G_TIME_SPAN_SECOND;
constexpr unsigned kWatchdogPeriodMs = 2000;
// Delay of the second keyframe request for a new reader.
constexpr unsigned kKeyframeRetryMs = 1000;
// The publisher is asked for a keyframe this often while it publishes: a lost keyframe
// otherwise leaves readers without a picture and the recording without a place to split
// until the encoder sends one of its own, which WebRTC encoders put off for minutes.
constexpr unsigned kKeyframeRequestPeriodMs = 2000;
// Media a slow reader may fall behind by before its oldest packets are dropped.
constexpr guint kReaderQueueBuffers = 120;

// What a GStreamer callback needs to find its session again, whatever thread it runs on.
struct PeerRef {
  std::weak_ptr<MediaPath> path;
  std::string session_id;
  GstElement* webrtcbin;  // a reference of its own
  ~PeerRef() { gst_object_unref(webrtcbin); }
};

void free_peer_ref(gpointer data) {
  delete static_cast<PeerRef*>(data);
}
void free_peer_ref_closure(gpointer data, GClosure*) {
  delete static_cast<PeerRef*>(data);
}

PeerRef* copy_ref(const PeerRef& ref) {
  return new PeerRef{ref.path, ref.session_id, GST_ELEMENT(gst_object_ref(ref.webrtcbin))};
}

template <typename Work>
void on_path(const PeerRef& ref, Work work) {
  run_on_main([path = ref.path, id = ref.session_id, work] {
    if (auto self = path.lock()) work(*self, id);
  });
}

const char* nonnull(const char* text) {
  return text != nullptr ? text : "";
}

GstElement* make(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) log_error("WebRTC", std::string("GStreamer element missing: ") + factory);
  return element;
}

void configure_ice(GstElement* webrtcbin, const IceSettings& settings) {
  GObject* ice = nullptr;
  g_object_get(webrtcbin, "ice-agent", &ice, nullptr);
  if (ice == nullptr) return;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "ice-tcp") != nullptr) {
    g_object_set(ice, "ice-tcp", FALSE, nullptr);
  }
  NiceAgent* agent = nullptr;
  if (g_object_class_find_property(G_OBJECT_GET_CLASS(ice), "agent") != nullptr) {
    g_object_get(ice, "agent", &agent, nullptr);
  }
  if (agent != nullptr) {
    // Once an address is added libnice uses only the added ones, so every interface address
    // goes in, loopback included: a browser on this computer (or in a network namespace
    // that has nothing but loopback) reaches the server over it.
    GList* addresses = nice_interfaces_get_local_ips(TRUE);
    for (const auto& host : settings.additional_hosts) {
      addresses = g_list_append(addresses, g_strdup(host.c_str()));
    }
    for (GList* item = addresses; item != nullptr; item = item->next) {
      NiceAddress address;
      nice_address_init(&address);
      if (nice_address_set_from_string(&address, static_cast<const char*>(item->data))) {
        nice_agent_add_local_address(agent, &address);
      }
    }
    g_list_free_full(addresses, g_free);
    g_object_unref(agent);
  }
  g_object_unref(ice);
}

const char* ice_state_name(int state) {
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_NEW:
      return "new";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CHECKING:
      return "checking";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
      return "connected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      return "completed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
      return "failed";
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      return "disconnected";
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      return "closed";
  }
  return "unknown";
}

struct ByteCounter {
  PathRegistry* registry;
  std::string path;
  std::string session_id;
  bool received;
};

GstPadProbeReturn count_bytes(GstPad*, GstPadProbeInfo* info, gpointer data) {
  auto* counter = static_cast<ByteCounter*>(data);
  const std::uint64_t size = gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info));
  counter->registry->add_bytes(counter->path, counter->session_id, counter->received ? size : 0,
                               counter->received ? 0 : size);
  return GST_PAD_PROBE_OK;
}

void on_ice_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState state;
  g_object_get(webrtcbin, "ice-connection-state", &state, nullptr);
  on_path(*static_cast<PeerRef*>(data),
          [state](MediaPath& path, const std::string& id) { path.on_peer_state(id, state); });
}

void on_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtcbin, "connection-state", &state, nullptr);
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    on_path(*static_cast<PeerRef*>(data),
            [](MediaPath& path, const std::string& id) { path.on_peer_secured(id); });
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
             state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    on_path(*static_cast<PeerRef*>(data), [state](MediaPath& path, const std::string& id) {
      path.on_peer_left(id, state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED
                                ? "lost its connection"
                                : "closed its connection");
    });
  }
}

void on_ice_gathering_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtcbin, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  on_path(*static_cast<PeerRef*>(data),
          [](MediaPath& path, const std::string& id) { path.on_peer_gathered(id); });
}

void on_bye(GstElement*, guint, guint, gpointer data) {
  on_path(*static_cast<PeerRef*>(data), [](MediaPath& path, const std::string& id) {
    path.on_peer_left(id, "ended its stream");
  });
}

void on_answer_created(GstPromise* promise, gpointer data) {
  auto* ref = static_cast<PeerRef*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply != nullptr) {
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  gst_promise_unref(promise);
  if (answer == nullptr) {
    on_path(*ref, [](MediaPath& path, const std::string& id) {
      path.on_peer_left(id, "could not be answered");
    });
    return;
  }
  g_signal_emit_by_name(ref->webrtcbin, "set-local-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
  on_ice_gathering_state(ref->webrtcbin, nullptr, ref);
}

void on_remote_set(GstPromise* promise, gpointer data) {
  auto* ref = static_cast<PeerRef*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  const bool failed = reply != nullptr && gst_structure_has_field(reply, "error");
  gst_promise_unref(promise);
  if (failed) {
    on_path(*ref, [](MediaPath& path, const std::string& id) {
      path.on_peer_left(id, "sent an offer that could not be applied");
    });
    return;
  }
  GstPromise* answer_promise =
      gst_promise_new_with_change_func(on_answer_created, copy_ref(*ref), free_peer_ref);
  g_signal_emit_by_name(ref->webrtcbin, "create-answer", nullptr, answer_promise);
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  auto* ref = static_cast<PeerRef*>(data);
  if (auto path = ref->path.lock()) path->on_publisher_pad(pad);
}

}  // namespace

// One stream sent to a reader: tee pad -> queue -> payloader -> webrtcbin.
struct MediaPath::Branch {
  GstElement* tee = nullptr;
  GstPad* tee_pad = nullptr;
  GstElement* queue = nullptr;
  GstElement* pay = nullptr;
};

struct MediaPath::Peer {
  std::string id;
  std::string remote;
  bool publisher = false;
  GstElement* webrtcbin = nullptr;
  // A reader's video, then its audio when it takes the path's audio.
  std::vector<Branch> branches;
  AnswerCallback answer;
  bool answered = false;
  bool connected = false;
  unsigned answer_timer = 0;
  unsigned state_timer = 0;
  std::unique_ptr<ByteCounter> counter;
  // Monotonic time of the last packet from the peer, written by the transport's thread.
  std::shared_ptr<std::atomic<gint64>> last_packet =
      std::make_shared<std::atomic<gint64>>(g_get_monotonic_time());

  void cancel_timers() {
    if (answer_timer != 0) g_source_remove(answer_timer);
    if (state_timer != 0) g_source_remove(state_timer);
    answer_timer = state_timer = 0;
  }
};

std::shared_ptr<MediaPath> MediaPath::create(std::string name, PathSettings settings,
                                             PathRegistry& registry, IceSettings ice) {
  auto path = std::shared_ptr<MediaPath>(
      new MediaPath(std::move(name), std::move(settings), registry, std::move(ice)));
  path->watch_bus();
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

void MediaPath::watch_bus() {
  GstBus* bus = gst_element_get_bus(pipeline_);
  // On the failing element's thread, before its error travels upstream to the shared source.
  gst_bus_set_sync_handler(
      bus,
      +[](GstBus*, GstMessage* message, gpointer) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          Recorder::stop_input_of(GST_MESSAGE_SRC(message));
        }
        return GST_BUS_PASS;
      },
      nullptr, nullptr);
  gst_bus_add_watch_full(
      bus, G_PRIORITY_DEFAULT,
      +[](GstBus*, GstMessage* message, gpointer data) -> gboolean {
        if (auto self = static_cast<std::weak_ptr<MediaPath>*>(data)->lock()) {
          self->on_bus_message(message);
        }
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<MediaPath>(weak_from_this()),
      +[](gpointer data) { delete static_cast<std::weak_ptr<MediaPath>*>(data); });
  gst_object_unref(bus);
}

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
  std::string text = "path " + name_ + ": " + GST_OBJECT_NAME(GST_MESSAGE_SRC(message)) + ": " +
                     (error ? error->message : "unknown problem");
  // GStreamer's own account of the cause, which the short message leaves out.
  if (debug != nullptr && *debug != '\0') text += " (" + std::string(debug) + ")";
  g_clear_error(&error);
  g_free(debug);
  const bool recording_failed = is_error && recorder_ && recorder_->owns(GST_MESSAGE_SRC(message));
  if (recording_failed) {
    log_error("recorder", text);
  } else if (is_error) {
    log_error("WebRTC", text);
  } else {
    log_warn("WebRTC", text);
  }
  if (recording_failed) restart_recorder();
}

void MediaPath::restart_recorder() {
  auto failed = std::move(recorder_);
  recorder_.reset();
  if (closing_) {
    // close() waits for this recorder; taking it down ends that wait.
    recorder_ = failed;
    failed->abandon();
    return;
  }
  failed->abandon();
  log_warn("recorder", "path " + name_ + ": recording starts again at the next keyframe");
  start_recorder();
}

void MediaPath::start_recorder() {
  recorder_ = Recorder::create(pipeline_, name_, settings_);
  recorder_->on_failure = [weak = weak_from_this(), failed = recorder_.get()] {
    if (auto self = weak.lock(); self && self->recorder_.get() == failed) self->restart_recorder();
  };
  GstPad* video = gst_element_request_pad_simple(tee_, "src_%u");
  GstPad* audio =
      audio_tee_ != nullptr ? gst_element_request_pad_simple(audio_tee_, "src_%u") : nullptr;
  if (!recorder_->start(video, audio)) recorder_.reset();
  gst_object_unref(video);
  if (audio != nullptr) gst_object_unref(audio);
}

MediaPath::~MediaPath() {
  if (watchdog_ != 0) g_source_remove(watchdog_);
  if (keyframe_timer_ != 0) g_source_remove(keyframe_timer_);
  for (auto* peer : {&publisher_}) {
    if (*peer) (*peer)->cancel_timers();
  }
  for (auto& [id, reader] : readers_) reader->cancel_timers();
  if (pipeline_ != nullptr) {
    GstBus* bus = gst_element_get_bus(pipeline_);
    gst_bus_remove_watch(bus);
    gst_object_unref(bus);
    gst_element_set_state(pipeline_, GST_STATE_NULL);
    gst_object_unref(pipeline_);
  }
  for (auto& [id, reader] : readers_) {
    for (auto& branch : reader->branches) {
      if (branch.tee_pad) gst_object_unref(branch.tee_pad);
    }
  }
}

std::shared_ptr<MediaPath::Peer> MediaPath::make_peer(const std::string& session_id,
                                                      const std::string& remote, bool publisher,
                                                      AnswerCallback& answer) {
  GstElement* webrtcbin = make("webrtcbin");
  if (webrtcbin == nullptr) return nullptr;
  auto peer = std::make_shared<Peer>();
  peer->id = session_id;
  peer->remote = remote;
  peer->publisher = publisher;
  peer->answer = std::move(answer);
  peer->webrtcbin = webrtcbin;
  g_object_set(peer->webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  configure_ice(peer->webrtcbin, ice_);
  PeerRef ref{weak_from_this(), session_id, GST_ELEMENT(gst_object_ref(peer->webrtcbin))};
  g_signal_connect_data(peer->webrtcbin, "notify::ice-connection-state",
                        G_CALLBACK(on_ice_connection_state), copy_ref(ref), free_peer_ref_closure,
                        GConnectFlags(0));
  g_signal_connect_data(peer->webrtcbin, "notify::connection-state",
                        G_CALLBACK(on_connection_state), copy_ref(ref), free_peer_ref_closure,
                        GConnectFlags(0));
  g_signal_connect_data(peer->webrtcbin, "notify::ice-gathering-state",
                        G_CALLBACK(on_ice_gathering_state), copy_ref(ref), free_peer_ref_closure,
                        GConnectFlags(0));
  if (publisher) {
    g_signal_connect_data(peer->webrtcbin, "pad-added", G_CALLBACK(on_pad_added), copy_ref(ref),
                          free_peer_ref_closure, GConnectFlags(0));
  }
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(peer->webrtcbin), "rtpbin")) {
    g_signal_connect_data(rtpbin, "on-bye-ssrc", G_CALLBACK(on_bye), copy_ref(ref),
                          free_peer_ref_closure, GConnectFlags(0));
    gst_object_unref(rtpbin);
  }
  return peer;
}

void MediaPath::publish(const std::string& session_id, const std::string& remote_address,
                        const std::string& offer_sdp, VideoCodec codec, bool opus,
                        AnswerCallback answer) {
  GstElement* audio_depay = opus ? make("rtpopusdepay") : nullptr;
  GstElement* audio_tee = opus ? make("tee") : nullptr;
  auto peer = !opus || (audio_depay != nullptr && audio_tee != nullptr)
                  ? make_peer(session_id, remote_address, true, answer)
                  : nullptr;
  if (!peer) {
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
  gst_bin_add(GST_BIN(pipeline_), peer->webrtcbin);
  if (opus) {
    // Ready before the audio arrives, so that every reader and the recording take it up
    // whichever of audio and video comes first.
    g_object_set(audio_tee_, "allow-not-linked", TRUE, nullptr);
    gst_bin_add_many(GST_BIN(pipeline_), audio_depay_, audio_tee_, nullptr);
    gst_element_link(audio_depay_, audio_tee_);
  }
  gst_element_set_state(pipeline_, GST_STATE_PLAYING);
  // Without codec preferences webrtcbin answers with the first codec offered, usually VP8
  // for video.
  std::vector<const char*> wanted = {
      codec == VideoCodec::h264
          ? "application/x-rtp,media=video,encoding-name=H264,clock-rate=90000"
          : "application/x-rtp,media=video,encoding-name=VP8,clock-rate=90000"};
  if (opus) wanted.push_back("application/x-rtp,media=audio,encoding-name=OPUS,clock-rate=48000");
  for (const char* description : wanted) {
    GstCaps* caps = gst_caps_from_string(description);
    GstWebRTCRTPTransceiver* transceiver = nullptr;
    g_signal_emit_by_name(peer->webrtcbin, "add-transceiver",
                          GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_RECVONLY, caps, &transceiver);
    gst_caps_unref(caps);
    if (transceiver != nullptr) gst_object_unref(transceiver);
  }
  negotiate(peer, offer_sdp);
}

void MediaPath::add_reader(const std::string& session_id, const std::string& remote_address,
                           const std::string& offer_sdp, int payload,
                           std::optional<int> audio_payload, AnswerCallback answer) {
  auto peer = tee_ ? make_peer(session_id, remote_address, false, answer) : nullptr;
  if (!peer) {
    answer(std::unexpected(std::string("the media elements for WebRTC are missing")));
    return;
  }
  gst_bin_add(GST_BIN(pipeline_), peer->webrtcbin);
  peer->counter = std::make_unique<ByteCounter>(ByteCounter{&registry_, name_, session_id, false});
  bool built = false;
  if (GstElement* pay = make("rtph264pay")) {
    g_object_set(pay, "config-interval", -1, "aggregate-mode", 1, nullptr);
    GstCaps* codec = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "video", "encoding-name", G_TYPE_STRING,
        "H264", "clock-rate", G_TYPE_INT, 90000, "payload", G_TYPE_INT, payload, nullptr);
    built = add_branch(*peer, tee_, pay, codec);
  }
  if (built && audio_tee_ != nullptr && audio_payload) {
    GstElement* pay = make("rtpopuspay");
    GstCaps* codec = gst_caps_new_simple(
        "application/x-rtp", "media", G_TYPE_STRING, "audio", "encoding-name", G_TYPE_STRING,
        "OPUS", "clock-rate", G_TYPE_INT, 48000, "payload", G_TYPE_INT, *audio_payload, nullptr);
    built = pay != nullptr && add_branch(*peer, audio_tee_, pay, codec);
  }
  gst_element_sync_state_with_parent(peer->webrtcbin);
  for (auto& branch : peer->branches) {
    gst_element_sync_state_with_parent(branch.pay);
    gst_element_sync_state_with_parent(branch.queue);
    branch.tee_pad = gst_element_request_pad_simple(branch.tee, "src_%u");
    GstPad* queue_sink = gst_element_get_static_pad(branch.queue, "sink");
    gst_pad_link(branch.tee_pad, queue_sink);
    gst_object_unref(queue_sink);
  }
  readers_[session_id] = peer;
  if (!built) {
    drop_reader(peer);
    return;
  }
  negotiate(peer, offer_sdp);
}

// Adds a stream to a reader whose packets leave through `pay`, sent in `codec` (which it
// takes) on a sending transceiver of its own. Linked to `tee` once the reader's elements run.
bool MediaPath::add_branch(Peer& reader, GstElement* tee, GstElement* pay, GstCaps* codec) {
  GstElement* queue = make("queue");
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
  int payload = 0;
  gst_structure_get_int(gst_caps_get_structure(codec, 0), "payload", &payload);
  gst_caps_set_simple(codec, "ssrc", G_TYPE_UINT, ssrc, nullptr);
  g_object_set(pay, "pt", static_cast<guint>(payload), "ssrc", ssrc, nullptr);
  gst_bin_add_many(GST_BIN(pipeline_), queue, pay, nullptr);

  GstPad* sink = gst_element_request_pad_simple(reader.webrtcbin, "sink_%u");
  GstWebRTCRTPTransceiver* transceiver = nullptr;
  g_object_get(sink, "transceiver", &transceiver, nullptr);
  if (transceiver != nullptr) {
    g_object_set(transceiver, "direction", GST_WEBRTC_RTP_TRANSCEIVER_DIRECTION_SENDONLY,
                 "codec-preferences", codec, nullptr);
    gst_object_unref(transceiver);
  }
  gst_caps_unref(codec);
  GstPad* pay_src = gst_element_get_static_pad(pay, "src");
  gst_pad_link(pay_src, sink);
  gst_pad_add_probe(pay_src, GST_PAD_PROBE_TYPE_BUFFER, count_bytes, reader.counter.get(), nullptr);
  gst_object_unref(pay_src);
  gst_object_unref(sink);
  gst_element_link(queue, pay);
  reader.branches.push_back(Branch{tee, nullptr, queue, pay});
  return true;
}

void MediaPath::negotiate(const std::shared_ptr<Peer>& peer, const std::string& offer_sdp) {
  GstSDPMessage* sdp = nullptr;
  if (gst_sdp_message_new_from_text(offer_sdp.c_str(), &sdp) != GST_SDP_OK) {
    on_peer_left(peer->id, "sent an offer that is not SDP");
    return;
  }
  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  PeerRef ref{weak_from_this(), peer->id, GST_ELEMENT(gst_object_ref(peer->webrtcbin))};
  GstPromise* promise =
      gst_promise_new_with_change_func(on_remote_set, copy_ref(ref), free_peer_ref);
  g_signal_emit_by_name(peer->webrtcbin, "set-remote-description", offer, promise);
  gst_webrtc_session_description_free(offer);
  peer->answer_timer = run_later(kGatheringTimeoutMs, [weak = weak_from_this(), id = peer->id] {
    auto self = weak.lock();
    if (!self) return;
    auto found = self->readers_.find(id);
    auto peer = found != self->readers_.end()
                    ? found->second
                    : (self->publisher_ && self->publisher_->id == id ? self->publisher_ : nullptr);
    if (!peer) return;
    peer->answer_timer = 0;
    self->finish_answer(peer, true);
  });
}

void MediaPath::on_peer_gathered(const std::string& session_id) {
  auto found = readers_.find(session_id);
  auto peer = found != readers_.end()
                  ? found->second
                  : (publisher_ && publisher_->id == session_id ? publisher_ : nullptr);
  if (peer) finish_answer(peer, false);
}

void MediaPath::finish_answer(const std::shared_ptr<Peer>& peer, bool timed_out) {
  if (peer->answered) return;
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(peer->webrtcbin, "local-description", &local, nullptr);
  if (local == nullptr) {
    if (timed_out) on_peer_left(peer->id, "could not be answered in time");
    return;
  }
  gchar* text = gst_sdp_message_as_text(local->sdp);
  const std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  peer->answered = true;
  if (peer->answer_timer != 0) {
    g_source_remove(peer->answer_timer);
    peer->answer_timer = 0;
  }
  if (timed_out) log_warn("WebRTC", "session " + peer->id + ": ICE gathering did not complete");
  if (!peer->publisher) {
    SessionInfo info;
    info.id = peer->id;
    info.remote_address = peer->remote;
    registry_.add_reader(name_, info);
  }
  peer->state_timer = run_later(kConnectTimeoutMs, [weak = weak_from_this(), id = peer->id] {
    if (auto self = weak.lock()) self->on_peer_left(id, "did not connect");
  });
  auto answer = std::move(peer->answer);
  peer->answer = nullptr;
  answer(sdp);
}

void MediaPath::on_peer_state(const std::string& session_id, int ice_state) {
  auto found = readers_.find(session_id);
  auto peer = found != readers_.end()
                  ? found->second
                  : (publisher_ && publisher_->id == session_id ? publisher_ : nullptr);
  if (!peer || closing_) return;
  log_debug("WebRTC", "session " + session_id + ": ICE " + ice_state_name(ice_state));
  switch (ice_state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      if (peer->state_timer != 0) {
        g_source_remove(peer->state_timer);
        peer->state_timer = 0;
      }
      if (!peer->connected) {
        peer->connected = true;
        watch_packets(*peer);
        log_info("WebRTC", std::string(peer->publisher ? "publisher " : "reader ") + session_id +
                               " connected to path " + name_ + " from " + peer->remote);
      }
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      on_peer_left(session_id, ice_state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED
                                   ? "lost its connection"
                                   : "closed its connection");
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      if (peer->state_timer == 0) {
        peer->state_timer = run_later(kDisconnectedGraceMs, [weak = weak_from_this(), session_id] {
          if (auto self = weak.lock()) self->on_peer_left(session_id, "disconnected");
        });
      }
      break;
    default:
      break;
  }
}

void MediaPath::watch_packets(Peer& peer) {
  peer.last_packet->store(g_get_monotonic_time());
  GstIterator* sources =
      gst_bin_iterate_all_by_element_factory_name(GST_BIN(peer.webrtcbin), "nicesrc");
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
    GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "src");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        +[](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          (*static_cast<std::shared_ptr<std::atomic<gint64>>*>(data))
              ->store(g_get_monotonic_time());
          return GST_PAD_PROBE_OK;
        },
        new std::shared_ptr<std::atomic<gint64>>(peer.last_packet),
        +[](gpointer data) { delete static_cast<std::shared_ptr<std::atomic<gint64>>*>(data); });
    gst_object_unref(pad);
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sources);
  if (watchdog_ != 0) return;
  watchdog_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kWatchdogPeriodMs,
      +[](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<MediaPath>*>(data)->lock();
        if (!self || self->closing_) return G_SOURCE_CONTINUE;
        self->check_silence();
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<MediaPath>(weak_from_this()),
      +[](gpointer data) { delete static_cast<std::weak_ptr<MediaPath>*>(data); });
}

void MediaPath::check_silence() {
  const gint64 now = g_get_monotonic_time();
  std::vector<std::string> silent;
  auto quiet = [&](const std::shared_ptr<Peer>& peer) {
    if (peer && peer->connected && now - peer->last_packet->load() > kSilenceTimeoutUs) {
      silent.push_back(peer->id);
    }
  };
  quiet(publisher_);
  for (auto& [id, reader] : readers_) quiet(reader);
  for (const auto& id : silent) on_peer_left(id, "stopped sending");
}

void MediaPath::on_peer_secured(const std::string& session_id) {
  if (closing_ || !readers_.contains(session_id)) return;
  // A reader can decode nothing before a keyframe, and one sent before its DTLS handshake
  // ended is lost: ask the publisher now, and once more in case that one is lost as well.
  request_keyframe();
  run_later(kKeyframeRetryMs, [weak = weak_from_this()] {
    if (auto self = weak.lock(); self && !self->closing_) self->request_keyframe();
  });
}

void MediaPath::on_peer_left(const std::string& session_id, const char* why) {
  if (publisher_ && publisher_->id == session_id) {
    publisher_->state_timer = 0;
    if (closing_) return;
    log_info("WebRTC", "publisher " + session_id + " of path " + name_ + " " + why);
    close();
    return;
  }
  auto found = readers_.find(session_id);
  if (found == readers_.end()) return;
  found->second->state_timer = 0;
  log_info("WebRTC", "reader " + session_id + " of path " + name_ + " " + why);
  drop_reader(found->second);
}

void MediaPath::add_remote_candidates(const std::string& session_id, const std::string& fragment) {
  auto found = readers_.find(session_id);
  auto peer = found != readers_.end()
                  ? found->second
                  : (publisher_ && publisher_->id == session_id ? publisher_ : nullptr);
  if (!peer) return;
  std::size_t at = 0;
  while (at < fragment.size()) {
    std::size_t end = fragment.find('\n', at);
    if (end == std::string::npos) end = fragment.size();
    std::string line = fragment.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("a=candidate:")) {
      // With max-bundle every candidate belongs to the first media section.
      g_signal_emit_by_name(peer->webrtcbin, "add-ice-candidate", 0u, line.c_str() + 2);
    }
    at = end + 1;
  }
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

void MediaPath::drop_reader(std::shared_ptr<Peer> reader) {
  reader->cancel_timers();
  registry_.remove_reader(name_, reader->id);
  readers_.erase(reader->id);
  if (reader->answer) {
    auto answer = std::move(reader->answer);
    reader->answer = nullptr;
    answer(std::unexpected(std::string("the session could not be set up")));
  }
  // Unlink each branch from its tee while no buffer passes, then take it down on the main
  // loop; the webrtcbin goes with the last one.
  auto take_down = [weak = weak_from_this()](Branch& branch) {
    auto self = weak.lock();
    const bool in_pipeline = self && !self->closed_;
    for (GstElement* element : {branch.queue, branch.pay}) {
      gst_element_set_state(element, GST_STATE_NULL);
      if (in_pipeline) gst_bin_remove(GST_BIN(self->pipeline_), element);
    }
    if (in_pipeline) gst_element_release_request_pad(branch.tee, branch.tee_pad);
    gst_object_unref(branch.tee_pad);
    branch.tee_pad = nullptr;
  };
  auto take_down_peer = [weak = weak_from_this(), reader] {
    for (const auto& branch : reader->branches) {
      if (branch.tee_pad != nullptr) return;
    }
    gst_element_set_state(reader->webrtcbin, GST_STATE_NULL);
    if (auto self = weak.lock(); self && !self->closed_) {
      gst_bin_remove(GST_BIN(self->pipeline_), reader->webrtcbin);
    }
  };
  if (reader->branches.empty()) {
    take_down_peer();
    return;
  }
  struct Removal {
    std::function<void()> on_main;
  };
  for (auto& branch : reader->branches) {
    auto* removal = new Removal{[take_down, take_down_peer, &branch] {
      take_down(branch);
      take_down_peer();
    }};
    gst_pad_add_probe(
        branch.tee_pad, GST_PAD_PROBE_TYPE_IDLE,
        +[](GstPad* pad, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          GstPad* peer_pad = gst_pad_get_peer(pad);
          if (peer_pad != nullptr) {
            gst_pad_unlink(pad, peer_pad);
            gst_object_unref(peer_pad);
          }
          run_on_main(static_cast<Removal*>(data)->on_main);
          return GST_PAD_PROBE_REMOVE;
        },
        removal, +[](gpointer data) { delete static_cast<Removal*>(data); });
  }
}

void MediaPath::request_keyframe() {
  if (tee_ == nullptr) return;
  // Upstream through the parser and depayloader, whose RTP session asks the publisher.
  GstPad* sink = gst_element_get_static_pad(tee_, "sink");
  gst_pad_push_event(sink,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(sink);
  if (video_depay_ == nullptr) return;
  // Transcoded video: the request above reached our encoder, which keeps it.
  GstPad* depay_src = gst_element_get_static_pad(video_depay_, "src");
  gst_pad_send_event(depay_src,
                     gst_video_event_new_upstream_force_key_unit(GST_CLOCK_TIME_NONE, TRUE, 0));
  gst_object_unref(depay_src);
}

void MediaPath::on_publisher_pad(GstPad* pad) {
  // Runs on a streaming thread of webrtcbin: builds the chain and hands over to the main loop.
  GstCaps* caps = gst_pad_get_current_caps(pad);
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
      gst_pad_add_probe(
          pad, GST_PAD_PROBE_TYPE_BUFFER, count_bytes,
          new ByteCounter{&registry_, name_, publisher_id_, true},
          +[](gpointer data) { delete static_cast<ByteCounter*>(data); });
      return;
    }
  }
  if (media != "video" || (encoding != "H264" && encoding != "VP8")) {
    // Anything else is received and dropped: the recordings and readers carry H.264 video
    // and Opus audio.
    if (media == "audio") {
      log_warn("WebRTC", "path " + name_ + ": the publisher's audio (" + encoding +
                             ") is not Opus and is left out");
    }
    GstElement* sink = make("fakesink");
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
    chain = {make("rtph264depay"), make("h264parse")};
  } else {
    GstElement* encoder = make("x264enc");
    if (encoder) {
      g_object_set(encoder, "tune", 0x4 /* zerolatency */, "speed-preset", 1 /* ultrafast */,
                   "key-int-max", 120u, nullptr);
    }
    GstElement* profile = make("capsfilter");
    if (profile) {
      GstCaps* baseline = gst_caps_from_string("video/x-h264,profile=constrained-baseline");
      g_object_set(profile, "caps", baseline, nullptr);
      gst_caps_unref(baseline);
    }
    chain = {make("rtpvp8depay"), make("vp8dec"), make("videoconvert"), encoder, profile,
             make("h264parse")};
    log_info("WebRTC", "path " + name_ + ": the publisher sends VP8, which is turned into H.264");
  }
  GstElement* access_units = make("capsfilter");
  GstElement* tee = make("tee");
  chain.push_back(access_units);
  chain.push_back(tee);
  for (GstElement* element : chain) {
    if (element == nullptr) {
      for (GstElement* other : chain) {
        if (other) gst_object_unref(other);
      }
      return;
    }
  }
  GstCaps* avc = gst_caps_from_string("video/x-h264,stream-format=avc,alignment=au");
  g_object_set(access_units, "caps", avc, nullptr);
  gst_caps_unref(avc);
  g_object_set(tee, "allow-not-linked", TRUE, nullptr);
  for (GstElement* element : chain) gst_bin_add(GST_BIN(pipeline_), element);
  for (std::size_t i = 0; i + 1 < chain.size(); ++i) gst_element_link(chain[i], chain[i + 1]);
  for (GstElement* element : chain) gst_element_sync_state_with_parent(element);

  auto* counter = new ByteCounter{&registry_, name_, publisher_id_, true};
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER, count_bytes, counter,
      +[](gpointer data) { delete static_cast<ByteCounter*>(data); });
  GstPad* depay_sink = gst_element_get_static_pad(chain.front(), "sink");
  gst_pad_link(pad, depay_sink);
  gst_object_unref(depay_sink);

  GstElement* transcoded = encoding == "VP8" ? GST_ELEMENT(gst_object_ref(chain.front())) : nullptr;
  gst_object_ref(tee);
  run_on_main([weak = weak_from_this(), tee, transcoded] {
    if (auto self = weak.lock()) self->on_media_ready(tee, transcoded);
    gst_object_unref(tee);
    if (transcoded != nullptr) gst_object_unref(transcoded);
  });
}

void MediaPath::on_media_ready(GstElement* tee, GstElement* depay) {
  if (closing_ || tee_ != nullptr) return;
  tee_ = tee;
  video_depay_ = depay;
  if (on_online) on_online(*this);
  SessionInfo info;
  info.id = publisher_id_;
  info.remote_address = publisher_ ? publisher_->remote : "";
  if (!registry_.set_publisher(name_, info)) {
    log_warn("WebRTC", "path " + name_ + " already had a publisher");
  }
  if (audio_tee_ != nullptr) {
    registry_.set_tracks(name_, {"H264", "Opus"});
  } else {
    registry_.set_tracks(name_, {"H264"});
  }
  log_info("WebRTC", "path " + name_ + " is online: publisher " + publisher_id_ + " sends video" +
                         (audio_tee_ != nullptr ? " and audio" : ""));
  if (settings_.record) start_recorder();
  request_keyframe();
  keyframe_timer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, kKeyframeRequestPeriodMs,
      +[](gpointer data) -> gboolean {
        auto self = static_cast<std::weak_ptr<MediaPath>*>(data)->lock();
        if (self && !self->closing_) self->request_keyframe();
        return G_SOURCE_CONTINUE;
      },
      new std::weak_ptr<MediaPath>(weak_from_this()),
      +[](gpointer data) { delete static_cast<std::weak_ptr<MediaPath>*>(data); });
}

void MediaPath::close(std::function<void()> done) {
  if (closed_) {
    if (done) run_on_main(std::move(done));
    return;
  }
  if (done) close_waiters_.push_back(std::move(done));
  if (closing_) return;
  closing_ = true;
  if (keyframe_timer_ != 0) g_source_remove(keyframe_timer_);
  keyframe_timer_ = 0;
  registry_.clear_publisher(name_, publisher_id_);
  auto readers = readers_;
  for (auto& [id, reader] : readers) {
    reader->cancel_timers();
    registry_.remove_reader(name_, id);
    if (reader->answer) {
      auto answer = std::move(reader->answer);
      reader->answer = nullptr;
      answer(std::unexpected(std::string("the path closed")));
    }
  }
  if (publisher_) {
    publisher_->cancel_timers();
    if (publisher_->answer) {
      auto answer = std::move(publisher_->answer);
      publisher_->answer = nullptr;
      answer(std::unexpected(std::string("the session could not be set up")));
    }
  }
  auto finish = [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    gst_element_set_state(self->pipeline_, GST_STATE_NULL);
    self->closed_ = true;
    log_info("WebRTC", "path " + self->name_ + " is offline");
    auto waiters = std::move(self->close_waiters_);
    if (self->on_closed) self->on_closed(*self);
    for (auto& waiter : waiters) waiter();
  };
  if (recorder_) {
    recorder_->finish(finish);
  } else {
    run_on_main(finish);
  }
}

}  // namespace standin
