// WHIP publishing and WHEP reading over HTTP on the WebRTC address:
//   POST /<path>/whip, POST /<path>/whep     an SDP offer in, 201 with the SDP answer out
//   PATCH /<path>/whip|whep/<session>          ICE candidates sent after the offer, as an
//                                              application/trickle-ice-sdpfrag body
//   DELETE /<path>/whip|whep/<session>         ends the session
//   OPTIONS /<path>/whip|whep                  the ICE servers, one Link header each, for a
//                                              client with the credentials an offer needs;
//                                              a CORS preflight is answered without them
//   GET /<path>/, /<path>/publish, ...         the read and publish pages (web_pages)
// An offer needs HTTP Basic credentials of a user holding publish (WHIP) or read (WHEP) on the
// path; PATCH and DELETE are authorised by the secret in the session's URL alone. Answers carry
// CORS headers: the publisher is a browser extension and the reader a web page, both on other
// origins.
#pragma once

#include <libsoup/soup.h>

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/config.hpp"
#include "standin/http_types.hpp"
#include "standin/path_registry.hpp"
#include "standin/refusal_log.hpp"
#include "standin/webrtc_session.hpp"

namespace standin {

class MediaPath;
class UdpRelay;

// Where a request on the WebRTC server goes.
struct WebRtcRoute {
  enum class Kind { whip, whep } kind = Kind::whip;
  std::string path;
  // Set for a session resource (/<path>/whip/<session>).
  std::optional<std::string> session;
};

std::optional<WebRtcRoute> route_webrtc_request(const std::string& request_path);

// The 201 answer to an offer: the SDP answer, where the session lives, and the ICE servers
// the client may use, one Link header each.
HttpAnswer session_created(const std::string& sdp_answer, const std::string& location,
                           const std::string& session_id, const std::vector<IceServer>& servers);

// Readers one path serves at once. Each costs the server its own WebRTC session (threads,
// sockets, encryption) and the publisher's upload is shared by all of them; a household's
// viewers are far fewer.
constexpr std::size_t kMaxReadersPerPath = 32;

class WebRtcServer {
 public:
  // `relay`: the media port every session's ICE goes through, or null for ports of their own.
  WebRtcServer(const Config& config, PathRegistry& registry, RefusalLog& refusals,
               std::shared_ptr<UdpRelay> relay);
  ~WebRtcServer();
  WebRtcServer(const WebRtcServer&) = delete;
  WebRtcServer& operator=(const WebRtcServer&) = delete;

  // The answer to a request that is refused on its headers alone (unknown resource, no
  // permission), before its body is read; nothing for a request to go on with.
  std::optional<HttpAnswer> check_headers(const HttpRequest& request);

  void handle(SoupServerMessage* message, const HttpRequest& request);

  // Ends every session and waits, a bounded time, for the recordings to close.
  void stop();

 private:
  struct Session {
    WebRtcRoute::Kind kind;
    std::string path;
    // The id the control API lists, which is not the secret of the session's URL.
    std::string id;
    // The media of the path the session belongs to; a replaced publisher's path may still
    // be closing while a new one of the same name takes sessions.
    const MediaPath* media;
  };

  void publish(SoupServerMessage* message, const HttpRequest& request, const WebRtcRoute& route);
  void read(SoupServerMessage* message, const HttpRequest& request, const WebRtcRoute& route);
  void end_session(SoupServerMessage* message, const HttpRequest& request,
                   const WebRtcRoute& route);
  void reply_later(SoupServerMessage* message, const std::string& location,
                   const std::string& secret, const Session& session,
                   std::expected<std::string, std::string> answer);
  std::shared_ptr<MediaPath> active_path(const std::string& name) const;
  IceSettings ice_settings() const;
  // The open path a session belongs to, whether it serves its name yet or not.
  std::shared_ptr<MediaPath> path_of(const Session& session) const;
  void take_over(MediaPath& path);
  void forget_path(MediaPath& path);
  void forget_session(const MediaPath& path, const std::string& session_id);

  const Config& config_;
  PathRegistry& registry_;
  RefusalLog& refusals_;
  std::shared_ptr<UdpRelay> relay_;
  std::map<std::string, std::shared_ptr<MediaPath>> paths_;
  // A new publisher of a path that has one, until its media arrives.
  std::map<std::string, std::shared_ptr<MediaPath>> pending_;
  std::vector<std::shared_ptr<MediaPath>> closing_;
  // By the secret of their URL.
  std::map<std::string, Session> sessions_;
  bool stopping_ = false;
};

}  // namespace standin
