/*
 * Links GStreamer's callbacks, which run on its own threads, to a WebRtcSession that does most of
 * its work on the main thread. Callbacks hold the session weakly and mostly pass it work through
 * on_session, which drops the work if the session has ended. An offer goes through a chain of
 * promises: apply_offer sets it, on_remote_set asks for an answer, and on_answer_created installs
 * that answer. The remaining functions attach probes and bus handlers that own the functions they
 * call.
 */
#include "standin/gst_plumbing.hpp"

#include "standin/log.hpp"
#include "standin/main_context.hpp"
#include "standin/webrtc_session.hpp"

namespace standin {
namespace {

// What a signal handler or promise needs to find its session again, whatever thread it runs on.
struct SessionRef {
  std::weak_ptr<WebRtcSession> session;
  // A promise's copy holds the webrtcbin it acts on until it is answered. A signal handler's
  // holds none: the webrtcbin (or an element inside it) holds the handler, and a reference
  // back would keep both, with their threads and sockets, alive after the session ends.
  GstElement* webrtcbin = nullptr;
  ~SessionRef() {
    // Copying a SessionRef would release this reference twice, so it is passed by pointer only,
    // and on_session copies just the weak session out of it.
    if (webrtcbin != nullptr) gst_object_unref(webrtcbin);
  }
};

// For promises only: takes a reference of its own on the webrtcbin, which free_ref gives back.
SessionRef* new_ref(GstElement* webrtcbin, const std::weak_ptr<WebRtcSession>& session) {
  return new SessionRef{session, GST_ELEMENT(gst_object_ref(webrtcbin))};
}
void free_ref(gpointer data) {
  delete static_cast<SessionRef*>(data);
}
// Does the same as free_ref, with the extra argument that signal connections pass to their cleanup
// function.
void free_ref_closure(gpointer data, GClosure*) {
  delete static_cast<SessionRef*>(data);
}

template <typename Work>
void on_session(gpointer data, Work work) {
  // The weak pointer is copied before the work is handed over, because data may be freed before
  // the main thread gets to it. For the same reason work must capture by value. The session is
  // locked only when the work runs, so one that ended meanwhile is skipped.
  run_on_main([session = static_cast<SessionRef*>(data)->session, work] {
    if (auto self = session.lock()) work(*self);
  });
}

template <typename Data>
void delete_data(gpointer data) {
  delete static_cast<Data*>(data);
}

void on_ice_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  GstWebRTCICEConnectionState state;
  g_object_get(webrtcbin, "ice-connection-state", &state, nullptr);
  on_session(data, [state](WebRtcSession& session) { session.on_ice_state(state); });
}

void on_connection_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  GstWebRTCPeerConnectionState state;
  g_object_get(webrtcbin, "connection-state", &state, nullptr);
  // This state means that the DTLS handshake is done as well as ICE, which is why it counts as
  // secured. The disconnected state is left without action because a connection can recover from
  // it.
  if (state == GST_WEBRTC_PEER_CONNECTION_STATE_CONNECTED) {
    on_session(data, [](WebRtcSession& session) { session.on_secured(); });
  } else if (state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ||
             state == GST_WEBRTC_PEER_CONNECTION_STATE_CLOSED) {
    on_session(data, [state](WebRtcSession& session) {
      session.on_left(state == GST_WEBRTC_PEER_CONNECTION_STATE_FAILED ? "lost its connection"
                                                                       : "closed its connection");
    });
  }
}

void on_ice_gathering_state(GstElement* webrtcbin, GParamSpec*, gpointer data) {
  GstWebRTCICEGatheringState state;
  g_object_get(webrtcbin, "ice-gathering-state", &state, nullptr);
  if (state != GST_WEBRTC_ICE_GATHERING_STATE_COMPLETE) return;
  on_session(data, [](WebRtcSession& session) { session.on_gathered(); });
}

void on_bye(GstElement*, guint, guint, gpointer data) {
  on_session(data, [](WebRtcSession& session) { session.on_left("ended its stream"); });
}

void on_pad_added(GstElement*, GstPad* pad, gpointer data) {
  // The webrtcbin also has sink pads, for media it sends; only source pads deliver received media.
  if (GST_PAD_DIRECTION(pad) != GST_PAD_SRC) return;
  // Called directly and not through run_on_main, so the session handles the pad before this
  // handler returns. WebRtcSession::on_pad_added must therefore cope with running on a GStreamer
  // thread.
  if (auto session = static_cast<SessionRef*>(data)->session.lock()) session->on_pad_added(pad);
}

void on_answer_created(GstPromise* promise, gpointer data) {
  auto* ref = static_cast<SessionRef*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  GstWebRTCSessionDescription* answer = nullptr;
  if (reply != nullptr) {
    // Gives a copy of the answer, which outlives the promise and its reply and must be freed
    // below.
    gst_structure_get(reply, "answer", GST_TYPE_WEBRTC_SESSION_DESCRIPTION, &answer, nullptr);
  }
  gst_promise_unref(promise);
  if (answer == nullptr) {
    on_session(data, [](WebRtcSession& session) { session.on_left("could not be answered"); });
    return;
  }
  g_signal_emit_by_name(ref->webrtcbin, "set-local-description", answer, nullptr);
  gst_webrtc_session_description_free(answer);
  // Gathering may have completed before the answer was set.
  on_ice_gathering_state(ref->webrtcbin, nullptr, ref);
}

void on_remote_set(GstPromise* promise, gpointer data) {
  auto* ref = static_cast<SessionRef*>(data);
  const GstStructure* reply = gst_promise_get_reply(promise);
  // Only a reply with an "error" field counts as failure; an empty reply is what success looks
  // like.
  const bool failed = reply != nullptr && gst_structure_has_field(reply, "error");
  gst_promise_unref(promise);
  if (failed) {
    on_session(data, [](WebRtcSession& session) {
      session.on_left("sent an offer that could not be applied");
    });
    return;
  }
  // The next promise needs its own SessionRef, since the current one is freed together with the
  // promise it belongs to.
  GstPromise* answer_promise = gst_promise_new_with_change_func(
      on_answer_created, new_ref(ref->webrtcbin, ref->session), free_ref);
  g_signal_emit_by_name(ref->webrtcbin, "create-answer", nullptr, answer_promise);
}

// Leaves webrtcbin null in the new SessionRef, which is freed when the handler is disconnected or
// the instance is destroyed.
void connect_ref(gpointer instance, const char* signal, GCallback handler,
                 const std::weak_ptr<WebRtcSession>& session) {
  g_signal_connect_data(instance, signal, handler, new SessionRef{session}, free_ref_closure,
                        GConnectFlags(0));
}

}  // namespace

// Returns null when the plugin is not installed, so callers must check before adding the element
// to a pipeline.
GstElement* make_element(const char* factory) {
  GstElement* element = gst_element_factory_make(factory, nullptr);
  if (element == nullptr) log_error("WebRTC", std::string("GStreamer element missing: ") + factory);
  return element;
}

// Must run before apply_offer: the notify signals report changes only, so a state reached earlier
// would go unseen.
void connect_session_signals(GstElement* webrtcbin, const std::weak_ptr<WebRtcSession>& session,
                             bool publisher) {
  connect_ref(webrtcbin, "notify::ice-connection-state", G_CALLBACK(on_ice_connection_state),
              session);
  connect_ref(webrtcbin, "notify::connection-state", G_CALLBACK(on_connection_state), session);
  connect_ref(webrtcbin, "notify::ice-gathering-state", G_CALLBACK(on_ice_gathering_state),
              session);
  if (publisher) connect_ref(webrtcbin, "pad-added", G_CALLBACK(on_pad_added), session);
  // The RTCP goodbye is signalled by the rtpbin inside, not by the webrtcbin. The lookup returns a
  // new reference, released once the handler is connected.
  if (GstElement* rtpbin = gst_bin_get_by_name(GST_BIN(webrtcbin), "rtpbin")) {
    connect_ref(rtpbin, "on-bye-ssrc", G_CALLBACK(on_bye), session);
    gst_object_unref(rtpbin);
  }
}

// The answer can be created only once the offer is applied, so that step waits in on_remote_set.
// The offer is not freed here.
void apply_offer(GstElement* webrtcbin, GstWebRTCSessionDescription* offer,
                 const std::weak_ptr<WebRtcSession>& session) {
  GstPromise* promise =
      gst_promise_new_with_change_func(on_remote_set, new_ref(webrtcbin, session), free_ref);
  g_signal_emit_by_name(webrtcbin, "set-remote-description", offer, promise);
}

// Covers only the nicesrc elements that exist at the time of the call, so the transports must have
// been created before. Each probe holds its own share of last_packet and writes to it from a
// streaming thread, hence the atomic.
void stamp_arrivals(GstElement* webrtcbin, std::shared_ptr<std::atomic<gint64>> last_packet) {
  using Stamp = std::shared_ptr<std::atomic<gint64>>;
  GstIterator* sources = gst_bin_iterate_all_by_element_factory_name(GST_BIN(webrtcbin), "nicesrc");
  GValue item = G_VALUE_INIT;
  while (gst_iterator_next(sources, &item) == GST_ITERATOR_OK) {
    GstPad* pad = gst_element_get_static_pad(GST_ELEMENT(g_value_get_object(&item)), "src");
    gst_pad_add_probe(
        pad, GstPadProbeType(GST_PAD_PROBE_TYPE_BUFFER | GST_PAD_PROBE_TYPE_BUFFER_LIST),
        +[](GstPad*, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
          (*static_cast<Stamp*>(data))->store(g_get_monotonic_time());
          return GST_PAD_PROBE_OK;
        },
        new Stamp(last_packet), delete_data<Stamp>);
    gst_object_unref(pad);
    // Releases the element and empties the value, so the iterator can store the next one in it.
    g_value_reset(&item);
  }
  g_value_unset(&item);
  gst_iterator_free(sources);
}

// The function runs on the thread that pushes the buffers, so it must be quick and must not assume
// the main thread.
void count_buffer_bytes(GstPad* pad, std::function<void(std::uint64_t)> count) {
  using Count = std::function<void(std::uint64_t)>;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_BUFFER,
      +[](GstPad*, GstPadProbeInfo* info, gpointer data) -> GstPadProbeReturn {
        (*static_cast<Count*>(data))(gst_buffer_get_size(GST_PAD_PROBE_INFO_BUFFER(info)));
        return GST_PAD_PROBE_OK;
      },
      new Count(std::move(count)), delete_data<Count>);
}

// The probe runs at once if nothing is passing through the pad, otherwise after the current push.
// The pad must be a source pad, as gst_pad_unlink expects that side first.
void unlink_when_idle(GstPad* pad, std::function<void()> then) {
  using Then = std::function<void()>;
  gst_pad_add_probe(
      pad, GST_PAD_PROBE_TYPE_IDLE,
      +[](GstPad* idle, GstPadProbeInfo*, gpointer data) -> GstPadProbeReturn {
        GstPad* peer = gst_pad_get_peer(idle);
        // The pad may already be unlinked; the follow-up work is still scheduled then.
        if (peer != nullptr) {
          gst_pad_unlink(idle, peer);
          gst_object_unref(peer);
        }
        // Not inline even on the main thread: the probe holds the pad (and the tee pushing
        // through it) until it returns, and taking the branch down waits for that push.
        run_soon(*static_cast<Then*>(data));
        return GST_PAD_PROBE_REMOVE;
      },
      new Then(std::move(then)), delete_data<Then>);
}

// Errors are reported twice: on_error_sync runs at once on the thread that posted the error, and
// on_message gets it later from the main loop with all other messages.
void watch_bus(GstElement* pipeline, std::function<void(GstObject*)> on_error_sync,
               std::function<void(GstMessage*)> on_message) {
  using OnError = std::function<void(GstObject*)>;
  using OnMessage = std::function<void(GstMessage*)>;
  GstBus* bus = gst_element_get_bus(pipeline);
  gst_bus_set_sync_handler(
      bus,
      +[](GstBus*, GstMessage* message, gpointer data) -> GstBusSyncReply {
        if (GST_MESSAGE_TYPE(message) == GST_MESSAGE_ERROR) {
          (*static_cast<OnError*>(data))(GST_MESSAGE_SRC(message));
        }
        // Passing the message on is what lets the watch below see it too.
        return GST_BUS_PASS;
      },
      new OnError(std::move(on_error_sync)), delete_data<OnError>);
  gst_bus_add_watch_full(
      bus, G_PRIORITY_DEFAULT,
      +[](GstBus*, GstMessage* message, gpointer data) -> gboolean {
        (*static_cast<OnMessage*>(data))(message);
        // Any other result would remove the watch after its first message.
        return G_SOURCE_CONTINUE;
      },
      new OnMessage(std::move(on_message)), delete_data<OnMessage>);
  gst_object_unref(bus);
}

}  // namespace standin
