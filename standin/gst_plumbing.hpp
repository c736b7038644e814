// The GStreamer side of the stand-in's media callbacks: the C functions GStreamer calls on
// its own threads, the signals, probes and promises that reach them, and the references they
// hold, each handing its news to the main context where the media logic lives.
#pragma once

#include <gst/gst.h>

#define GST_USE_UNSTABLE_API
#include <gst/webrtc/webrtc.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

namespace standin {

class WebRtcSession;

// A new element of `factory`, or null (logged) when GStreamer lacks it.
GstElement* make_element(const char* factory);

// Routes the webrtcbin's state changes, a publisher's new pads and the RTCP byes to
// `session` for as long as it lives.
void connect_session_signals(GstElement* webrtcbin, const std::weak_ptr<WebRtcSession>& session,
                             bool publisher);

// Sets `offer` as the remote description, then creates the answer and sets it as the local
// description; a failure on the way ends the session.
void apply_offer(GstElement* webrtcbin, GstWebRTCSessionDescription* offer,
                 const std::weak_ptr<WebRtcSession>& session);

// Stamps `last_packet` with the monotonic time whenever a packet arrives from the network.
void stamp_arrivals(GstElement* webrtcbin, std::shared_ptr<std::atomic<gint64>> last_packet);

// Calls `count` with the size of every buffer through `pad`, on its streaming thread.
void count_buffer_bytes(GstPad* pad, std::function<void(std::uint64_t)> count);

// Unlinks `pad` from its peer once no buffer passes it, then runs `then` on the main context.
void unlink_when_idle(GstPad* pad, std::function<void()> then);

// Hands the pipeline's errors to `on_error_sync` on the failing element's thread, before the
// error travels upstream, and then every message to `on_message` on the main context.
void watch_bus(GstElement* pipeline, std::function<void(GstObject*)> on_error_sync,
               std::function<void(GstMessage*)> on_message);

}  // namespace standin
