#include "standin/webrtc_session.hpp"

#define GST_USE_UNSTABLE_API
#include <agent.h>
#include <gst/sdp/sdp.h>
#include <gst/webrtc/webrtc.h>
#include <interfaces.h>

#include <utility>

#include "standin/gst_plumbing.hpp"
#include "standin/log.hpp"
#include "standin/main_context.hpp"
#include "standin/media_port_answer.hpp"
#include "standin/udp_relay.hpp"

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
  if (agent == nullptr) {
    g_object_unref(ice);
    return;
  }
  if (settings.relay) {
    // Once an address is added libnice uses only the added ones: the agent listens on
    // loopback alone, where only the relay reaches it. Nor does it ask a router over UPnP to
    // forward ports of its own (which takes sockets on every interface): the user opens W.
    g_object_set(agent, "upnp", FALSE, nullptr);
    NiceAddress loopback;
    nice_address_init(&loopback);
    nice_address_set_from_string(&loopback, "127.0.0.1");
    nice_agent_add_local_address(agent, &loopback);
  } else {
    // Every interface address goes in, loopback included: a browser on this computer (or in
    // a network namespace that has nothing but loopback) reaches the server over it.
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
  }
  // The agent belongs to webrtcbin: a reference kept here would keep its socket and its
  // threads' wake-up descriptors after the session ends.
  g_object_unref(agent);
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

}  // namespace

std::shared_ptr<WebRtcSession> WebRtcSession::create(std::string id, std::string remote,
                                                     bool publisher, const IceSettings& ice,
                                                     AnswerCallback& answer, Events events) {
  GstElement* webrtcbin = make_element("webrtcbin");
  if (webrtcbin == nullptr) return nullptr;
  g_object_set(webrtcbin, "bundle-policy", GST_WEBRTC_BUNDLE_POLICY_MAX_BUNDLE, nullptr);
  configure_ice(webrtcbin, ice);
  auto session = std::shared_ptr<WebRtcSession>(
      new WebRtcSession(std::move(id), std::move(remote), publisher, webrtcbin, ice.relay,
                        ice.additional_hosts, std::move(answer), std::move(events)));
  connect_session_signals(webrtcbin, session, publisher);
  return session;
}

WebRtcSession::WebRtcSession(std::string id, std::string remote, bool publisher,
                             GstElement* webrtcbin, std::shared_ptr<UdpRelay> relay,
                             std::vector<std::string> additional_hosts, AnswerCallback answer,
                             Events events)
    : id_(std::move(id)),
      remote_(std::move(remote)),
      publisher_(publisher),
      webrtcbin_(webrtcbin),
      relay_(std::move(relay)),
      additional_hosts_(std::move(additional_hosts)),
      answer_(std::move(answer)),
      events_(std::move(events)) {}

WebRtcSession::~WebRtcSession() {
  cancel_timers();
  if (!relay_ufrag_.empty()) relay_->remove_session(relay_ufrag_);
}

void WebRtcSession::cancel_timers() {
  if (answer_timer_ != 0) g_source_remove(answer_timer_);
  if (state_timer_ != 0) g_source_remove(state_timer_);
  answer_timer_ = state_timer_ = 0;
}

void WebRtcSession::close(const std::string& reason) {
  cancel_timers();
  closed_ = true;
  if (!relay_ufrag_.empty()) relay_->remove_session(std::exchange(relay_ufrag_, {}));
  if (!answer_) return;
  auto answer = std::move(answer_);
  answer_ = nullptr;
  answer(std::unexpected(reason));
}

void WebRtcSession::negotiate(const std::string& offer_sdp) {
  GstSDPMessage* sdp = nullptr;
  const std::string offer_text = relay_ ? without_candidates(offer_sdp) : offer_sdp;
  if (gst_sdp_message_new_from_text(offer_text.c_str(), &sdp) != GST_SDP_OK) {
    on_left("sent an offer that is not SDP");
    return;
  }
  GstWebRTCSessionDescription* offer =
      gst_webrtc_session_description_new(GST_WEBRTC_SDP_TYPE_OFFER, sdp);
  apply_offer(webrtcbin_, offer, weak_from_this());
  gst_webrtc_session_description_free(offer);
  answer_timer_ = run_later(kGatheringTimeoutMs, [weak = weak_from_this()] {
    auto self = weak.lock();
    if (!self) return;
    self->answer_timer_ = 0;
    self->finish_answer(true);
  });
}

void WebRtcSession::on_gathered() {
  if (closed_) return;
  finish_answer(false);
}

void WebRtcSession::finish_answer(bool timed_out) {
  if (answered_) return;
  GstWebRTCSessionDescription* local = nullptr;
  g_object_get(webrtcbin_, "local-description", &local, nullptr);
  if (local == nullptr) {
    if (timed_out) on_left("could not be answered in time");
    return;
  }
  gchar* text = gst_sdp_message_as_text(local->sdp);
  std::string sdp = text;
  g_free(text);
  gst_webrtc_session_description_free(local);
  if (relay_ && !route_through_relay(sdp)) {
    answered_ = true;
    return;
  }
  answered_ = true;
  if (answer_timer_ != 0) {
    g_source_remove(answer_timer_);
    answer_timer_ = 0;
  }
  if (timed_out) log_warn("WebRTC", "session " + id_ + ": ICE gathering did not complete");
  if (events_.answered) events_.answered();
  state_timer_ = run_later(kConnectTimeoutMs, [weak = weak_from_this()] {
    if (auto self = weak.lock()) {
      self->state_timer_ = 0;
      self->on_left("did not connect");
    }
  });
  auto answer = std::move(answer_);
  answer_ = nullptr;
  answer(sdp);
}

bool WebRtcSession::route_through_relay(std::string& sdp) {
  const auto agent = agent_credentials(sdp);
  if (!agent) {
    log_warn("WebRTC", "session " + id_ + ": " + agent.error());
    on_left("could not be given the media port");
    return false;
  }
  // Two live agents with one ufrag (four random characters) cannot both be routed.
  if (!relay_->add_session(agent->ufrag, agent->password, agent->port)) {
    on_left("could not be given the media port");
    return false;
  }
  relay_ufrag_ = agent->ufrag;
  sdp = announce_media_port(sdp, relay_->announced_addresses(additional_hosts_), relay_->port());
  return true;
}

void WebRtcSession::on_ice_state(int state) {
  if (closed_) return;
  log_debug("WebRTC", "session " + id_ + ": ICE " + ice_state_name(state));
  switch (state) {
    case GST_WEBRTC_ICE_CONNECTION_STATE_CONNECTED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_COMPLETED:
      if (state_timer_ != 0) {
        g_source_remove(state_timer_);
        state_timer_ = 0;
      }
      if (!connected_) {
        connected_ = true;
        watch_packets();
        if (events_.connected) events_.connected();
      }
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_FAILED:
    case GST_WEBRTC_ICE_CONNECTION_STATE_CLOSED:
      on_left(state == GST_WEBRTC_ICE_CONNECTION_STATE_FAILED ? "lost its connection"
                                                              : "closed its connection");
      break;
    case GST_WEBRTC_ICE_CONNECTION_STATE_DISCONNECTED:
      if (state_timer_ == 0) {
        state_timer_ = run_later(kDisconnectedGraceMs, [weak = weak_from_this()] {
          if (auto self = weak.lock()) {
            self->state_timer_ = 0;
            self->on_left("disconnected");
          }
        });
      }
      break;
    default:
      break;
  }
}

void WebRtcSession::watch_packets() {
  last_packet_->store(g_get_monotonic_time());
  stamp_arrivals(webrtcbin_, last_packet_);
}

bool WebRtcSession::silent(gint64 now) const {
  return connected_ && now - last_packet_->load() > kSilenceTimeoutUs;
}

void WebRtcSession::on_secured() {
  if (events_.secured) events_.secured();
}

void WebRtcSession::on_left(const char* why) {
  if (events_.left) events_.left(why);
}

void WebRtcSession::on_pad_added(GstPad* pad) {
  if (events_.pad_added) events_.pad_added(pad);
}

void WebRtcSession::add_remote_candidates(const std::string& fragment) {
  // Through the media port the agent meets clients only as the relay hands them over.
  if (relay_) return;
  std::size_t at = 0;
  while (at < fragment.size()) {
    std::size_t end = fragment.find('\n', at);
    if (end == std::string::npos) end = fragment.size();
    std::string line = fragment.substr(at, end - at);
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.starts_with("a=candidate:")) {
      // With max-bundle every candidate belongs to the first media section.
      g_signal_emit_by_name(webrtcbin_, "add-ice-candidate", 0u, line.c_str() + 2);
    }
    at = end + 1;
  }
}

}  // namespace standin
