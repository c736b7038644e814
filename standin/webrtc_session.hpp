// One WebRTC session with a client, publisher or reader: its webrtcbin, ICE, the offer and
// its answer, and the timeouts and silence that end it. Lives on the main context and tells
// its owner what happens through the events it was made with.
#pragma once

#include <gst/gst.h>

#include <atomic>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace standin {

// The SDP answer, or a sentence saying why there is none.
using AnswerCallback = std::function<void(std::expected<std::string, std::string>)>;

class UdpRelay;

struct IceSettings {
  // Addresses given to ICE besides those of the network interfaces.
  std::vector<std::string> additional_hosts;
  // The media port every session's ICE goes through; without it (no
  // `webrtcLocalUDPAddress`) each session's agent listens on ports of its own.
  std::shared_ptr<UdpRelay> relay;
};

class WebRtcSession : public std::enable_shared_from_this<WebRtcSession> {
 public:
  // What the owner hears; every event but `pad_added` arrives on the main context.
  struct Events {
    // The session is over; `why` ends a sentence about it ("... lost its connection").
    std::function<void(const char* why)> left;
    // The answer is about to go out.
    std::function<void()> answered;
    // ICE connected for the first time; from now on silence ends the session.
    std::function<void()> connected;
    // DTLS finished: media sent from now on reaches the client.
    std::function<void()> secured;
    // A publisher's webrtcbin made a source pad; called on its streaming thread.
    std::function<void(GstPad*)> pad_added;
  };

  // Makes the session's webrtcbin (floating, for the owner's pipeline to take), or returns
  // null when GStreamer lacks it; `answer` is taken over only when the session is made.
  static std::shared_ptr<WebRtcSession> create(std::string id, std::string remote, bool publisher,
                                               const IceSettings& ice, AnswerCallback& answer,
                                               Events events);
  ~WebRtcSession();
  WebRtcSession(const WebRtcSession&) = delete;
  WebRtcSession& operator=(const WebRtcSession&) = delete;

  // Applies the client's offer and answers through the AnswerCallback once ICE gathering
  // completes or its time is up.
  void negotiate(const std::string& offer_sdp);
  // Adds ICE candidates ("a=candidate:..." lines) that the client sends after its offer.
  void add_remote_candidates(const std::string& fragment);
  // Whether the connected client has sent nothing (media, RTCP reports, DTLS) for too long.
  bool silent(gint64 now) const;
  // Stops its timers and ICE handling and refuses an answer still owed with `reason`; events
  // that GStreamer still delivers (a bye, a closed connection) keep arriving.
  void close(const std::string& reason);

  const std::string& id() const { return id_; }
  const std::string& remote() const { return remote_; }
  bool publisher() const { return publisher_; }
  GstElement* webrtcbin() const { return webrtcbin_; }

  // Called by the signal plumbing on the main context.
  void on_ice_state(int state);
  void on_gathered();
  void on_secured();
  void on_left(const char* why);
  // Called by the signal plumbing on a streaming thread.
  void on_pad_added(GstPad* pad);

 private:
  WebRtcSession(std::string id, std::string remote, bool publisher, GstElement* webrtcbin,
                std::shared_ptr<UdpRelay> relay, std::vector<std::string> additional_hosts,
                AnswerCallback answer, Events events);
  // Hands the agent's loopback port to the relay and moves the answer's candidates to the
  // media port; false when the agent has no loopback port to hand over.
  bool route_through_relay(std::string& sdp);
  void finish_answer(bool timed_out);
  void watch_packets();
  void cancel_timers();

  std::string id_;
  std::string remote_;
  bool publisher_;
  GstElement* webrtcbin_;
  std::shared_ptr<UdpRelay> relay_;
  std::vector<std::string> additional_hosts_;
  // The agent's ufrag once the relay routes to it.
  std::string relay_ufrag_;
  AnswerCallback answer_;
  Events events_;
  bool answered_ = false;
  bool connected_ = false;
  bool closed_ = false;
  unsigned answer_timer_ = 0;
  unsigned state_timer_ = 0;
  // Monotonic time of the last packet from the client, written by the transport's thread.
  std::shared_ptr<std::atomic<gint64>> last_packet_ =
      std::make_shared<std::atomic<gint64>>(g_get_monotonic_time());
};

}  // namespace standin
