/*
 * Answers WHIP, WHEP and page requests and keeps track of which MediaPath serves each path name.
 * check_headers judges a request before its body is read; handle then sends an offer to publish or
 * read, which pause the message until the media side calls back and reply_later sends the answer.
 * A MediaPath sits in paths_ while it serves its name, in pending_ while it waits to replace a
 * live publisher, and in closing_ until it has finished. sessions_ maps the secret in a session's
 * URL to a raw MediaPath pointer that is compared but not dereferenced, so forget_path drops those
 * entries while the path still exists.
 */
#include "standin/webrtc_server.hpp"

#include <glib.h>

#include <chrono>

#include "standin/auth.hpp"
#include "standin/http_server.hpp"
#include "standin/log.hpp"
#include "standin/main_context.hpp"
#include "standin/media_path.hpp"
#include "standin/sdp_offer.hpp"
#include "standin/sdp_sections.hpp"
#include "standin/session_secret.hpp"
#include "standin/web_pages.hpp"

namespace standin {
namespace {

// Longest wait at shutdown for the recordings to close.
constexpr auto kStopTimeout = std::chrono::seconds(8);

// Appends without looking for earlier copies, so it must run once per answer: send() does it for
// the handler, while check_headers does it for its own refusals, which go out through send_answer
// directly. Without the exposed names a script on another origin could not read Location, ETag or
// Link.
void add_cors(HttpAnswer& answer) {
  answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
  answer.headers.emplace_back("Access-Control-Expose-Headers",
                              "Location, ETag, Link, Accept-Patch");
}

void send(SoupServerMessage* message, HttpAnswer answer) {
  add_cors(answer);
  send_answer(message, answer);
}

// The media type of the ICE candidates a client sends after its offer.
constexpr std::string_view kTrickleIceType = "application/trickle-ice-sdpfrag";

// A quoted-string of a header parameter.
std::string quoted_string(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    // Both characters would end or alter the quoted string: a"b comes out as "a\"b".
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out + "\"";
}

// The id the control API and the log show; the session's URL holds a secret instead.
std::string new_session_id() {
  // GLib allocates the string, so it is copied and then released with g_free.
  gchar* uuid = g_uuid_string_random();
  std::string id = uuid;
  g_free(uuid);
  return id;
}

void add_ice_server_links(HttpAnswer& answer, const std::vector<IceServer>& servers) {
  for (const auto& server : servers) {
    std::string link = "<" + server.url + ">; rel=\"ice-server\"";
    // A server without a username gets a link with the URL and rel alone; one with user u and
    // password p also carries username="u"; credential="p"; credential-type="password".
    if (!server.username.empty()) {
      link += "; username=" + quoted_string(server.username) +
              "; credential=" + quoted_string(server.password) + "; credential-type=\"password\"";
    }
    answer.headers.emplace_back("Link", link);
  }
}

HttpAnswer options_answered(const HttpRequest& request, const std::optional<WebRtcRoute>& route,
                            const std::vector<IceServer>& servers) {
  HttpAnswer answer{204, "", "", {}, {}};
  // This assignment replaces the whole header list, so the Link headers have to be added after it.
  // A browser may reuse the preflight's result for 600 seconds, ten minutes.
  answer.headers = {{"Access-Control-Allow-Methods", "OPTIONS, GET, POST, PATCH, DELETE"},
                    {"Access-Control-Allow-Headers", "Authorization, Content-Type, If-Match"},
                    {"Access-Control-Max-Age", "600"}};
  // A WHIP or WHEP client asks this way, before its offer, which ICE servers to gather with;
  // a preflight has passed no credentials check and gets none of them.
  if (!request.preflight && route && !route->session) add_ice_server_links(answer, servers);
  return answer;
}

// Apart from preflights, a request without a WebRTC route gets past check_headers only when this
// holds, which is what lets handle dereference the result of route_page_request.
bool is_page_request(const HttpRequest& request) {
  return (request.method == "GET" || request.method == "HEAD") &&
         route_page_request(request.path).has_value();
}

}  // namespace

// Reads the URL from its end, because a path name may itself contain slashes. "/cam/whip" gives
// path "cam" and no session; "/a/b/whep/s1" gives path "a/b" and session "s1". Anything else
// yields nullopt.
std::optional<WebRtcRoute> route_webrtc_request(const std::string& request_path) {
  if (!request_path.starts_with("/")) return std::nullopt;
  std::string rest = request_path.substr(1);
  WebRtcRoute route;
  auto kind_of = [](std::string_view word) -> std::optional<WebRtcRoute::Kind> {
    if (word == "whip") return WebRtcRoute::Kind::whip;
    if (word == "whep") return WebRtcRoute::Kind::whep;
    return std::nullopt;
  };
  const auto last = rest.rfind('/');
  // Refuses an empty path name: "/whip" has no slash left after the first is removed, and "//whip"
  // has one at position 0. It also keeps last - 1 below from wrapping round.
  if (last == std::string::npos || last == 0) return std::nullopt;
  // The last word is tried first, so "/cam/whip/whep" is a reader's offer for the path "cam/whip",
  // not a session called "whep" on "cam".
  if (auto kind = kind_of(std::string_view(rest).substr(last + 1))) {
    route.kind = *kind;
    route.path = rest.substr(0, last);
    return route;
  }
  const auto before = rest.rfind('/', last - 1);
  if (before == std::string::npos || before == 0) return std::nullopt;
  // Takes the word between the last two slashes: in "a/b/whep/s1" they stand at 3 and 8, so four
  // characters from position 4 give "whep".
  auto kind = kind_of(std::string_view(rest).substr(before + 1, last - before - 1));
  const std::string session = rest.substr(last + 1);
  // A trailing slash, as in "/cam/whip/", leaves an empty session and is no route.
  if (!kind || session.empty()) return std::nullopt;
  route.kind = *kind;
  route.path = rest.substr(0, before);
  route.session = session;
  return route;
}

HttpAnswer session_created(const std::string& sdp_answer, const std::string& location,
                           const std::string& session_id, const std::vector<IceServer>& servers) {
  HttpAnswer answer{201, "application/sdp", sdp_answer, {}, {}};
  // reply_later passes the URL's secret as session_id, so the ETag repeats the last part of
  // Location and not the id shown in the log. Accept-Patch names the one content type that handle
  // accepts for a PATCH.
  answer.headers = {{"Location", location},
                    {"ETag", quoted_string(session_id)},
                    {"Accept-Patch", std::string(kTrickleIceType)}};
  add_ice_server_links(answer, servers);
  return answer;
}

// The configuration, registry and refusal log are kept as references and must outlive the server;
// the relay is shared.
WebRtcServer::WebRtcServer(const Config& config, PathRegistry& registry, RefusalLog& refusals,
                           std::shared_ptr<UdpRelay> relay)
    : config_(config), registry_(registry), refusals_(refusals), relay_(std::move(relay)) {}

// With a relay, a session's agent listens on loopback and the additional hosts only go into the
// addresses its answer announces; without one, they are added to the agent's own local addresses.
IceSettings WebRtcServer::ice_settings() const {
  return IceSettings{config_.webrtc_additional_hosts, relay_};
}

// The callbacks capture this. A path that another owner still holds could outlive the containers,
// so on_closed and on_reader_ended are cut before the server is gone.
WebRtcServer::~WebRtcServer() {
  for (auto& [name, path] : paths_) {
    path->on_closed = nullptr;
    path->on_reader_ended = nullptr;
  }
  for (auto& [name, path] : pending_) {
    path->on_closed = path->on_online = nullptr;
    path->on_reader_ended = nullptr;
  }
  for (auto& path : closing_) {
    path->on_closed = nullptr;
    path->on_reader_ended = nullptr;
  }
}

std::optional<HttpAnswer> WebRtcServer::check_headers(const HttpRequest& request) {
  // Browsers send a preflight without credentials, whatever the request it precedes.
  if (request.preflight) return std::nullopt;
  const auto route = route_webrtc_request(request.path);
  if (!route) {
    if (is_page_request(request)) return std::nullopt;
    HttpAnswer answer = json_error(404, "not found");
    add_cors(answer);
    return answer;
  }
  // The session URL's secret is what authorises its candidates and its end: web readers send
  // both without credentials. An unknown secret is answered 404 by the handler.
  if (route->session &&
      (request.method == "PATCH" || request.method == "DELETE" || request.method == "OPTIONS")) {
    return std::nullopt;
  }
  // The permission follows from the URL and not from the method: an OPTIONS for /cam/whip that is
  // no preflight needs the right to publish, just as the offer does.
  const Action action = route->kind == WebRtcRoute::Kind::whip ? Action::publish : Action::read;
  // A missing or unreadable header leaves the credentials empty, and is_authorized still decides,
  // with the client's address at hand.
  const auto credentials =
      request.authorization ? parse_basic_authorization(*request.authorization) : std::nullopt;
  if (is_authorized(config_.users, action, route->path, credentials, request.client_address)) {
    return std::nullopt;
  }
  refusals_.refused(request.client_address, "refused " + escape_for_log(request.method) + " " +
                                                escape_for_log(request.path) + " from " +
                                                request.client_address + ": authentication failed");
  HttpAnswer answer = unauthorized();
  // Without these headers a browser would hide the 401 from a script on another origin and report
  // only a failed request.
  add_cors(answer);
  return answer;
}

void WebRtcServer::handle(SoupServerMessage* message, const HttpRequest& request) {
  // Normally answered before the body was read; checked again for requests that reach the
  // handler another way.
  if (auto refusal = check_headers(request)) {
    send_answer(message, *refusal);
    return;
  }
  const auto route = route_webrtc_request(request.path);
  // Has to come before the checks on route: a preflight passes check_headers whatever its path, so
  // route may be empty here.
  if (request.method == "OPTIONS") {
    send(message, options_answered(request, route, config_.webrtc_ice_servers));
    return;
  }
  if (!route) {
    send(message, page_answer(*route_page_request(request.path), request.query_text));
    return;
  }
  // Every method on a session URL is settled in this block, so the code below deals with offers
  // only.
  if (route->session) {
    if (request.method == "PATCH" && request.content_type != kTrickleIceType) {
      send(message, json_error(415, "the candidates must have the content type " +
                                        std::string(kTrickleIceType)));
    } else if (request.method == "DELETE" || request.method == "PATCH") {
      end_session(message, request, *route);
    } else {
      send(message, json_error(405, "method not allowed"));
    }
    return;
  }
  if (request.method != "POST") {
    send(message, json_error(405, "method not allowed"));
    return;
  }
  // stop() runs the default main context while it waits. An offer let in then would create a path
  // that is missing from the list stop() closes. PATCH and DELETE for existing sessions are still
  // served.
  if (stopping_) {
    send(message, json_error(503, "the server is stopping"));
    return;
  }
  // publish looks the entry up again and dereferences it without a test, relying on this check.
  if (find_path(config_, route->path) == nullptr) {
    send(message, json_error(404, "path '" + route->path + "' is not configured"));
    return;
  }
  if (request.content_type != "application/sdp") {
    send(message, json_error(400, "the offer must have the content type application/sdp"));
    return;
  }
  if (route->kind == WebRtcRoute::Kind::whip) {
    publish(message, request, *route);
  } else {
    read(message, request, *route);
  }
}

std::shared_ptr<MediaPath> WebRtcServer::active_path(const std::string& name) const {
  auto found = paths_.find(name);
  // A closed path can still be in the map. It counts as absent, so a reader gets a 404 and a new
  // publisher need not wait for its media to replace it.
  if (found == paths_.end() || found->second->closed()) return nullptr;
  return found->second;
}

void WebRtcServer::forget_path(MediaPath& path) {
  // Goes first, while the path is sure to exist: a later MediaPath could be created at the same
  // address, and a stale entry would then seem to belong to it.
  for (auto it = sessions_.begin(); it != sessions_.end();) {
    it = it->second.media == &path ? sessions_.erase(it) : std::next(it);
  }
  for (auto* held : {&paths_, &pending_}) {
    auto found = held->find(path.name());
    // The name alone is not enough, since another publisher may hold it by now; only this very
    // object is moved. It enters closing_ before the erase, so that a reference remains
    // throughout.
    if (found != held->end() && found->second.get() == &path) {
      closing_.push_back(found->second);
      held->erase(found);
    }
  }
  // The path object may be inside its own callback; drop it once that has returned.
  run_on_main([this, raw = &path] {
    std::erase_if(closing_, [raw](const std::shared_ptr<MediaPath>& held) {
      return held.get() == raw && held->finished();
    });
  });
}

void WebRtcServer::forget_session(const MediaPath& path, const std::string& session_id) {
  // Readers that vanish never send DELETE: without this their URLs would pile up for as long
  // as the publisher stays, which for a recording left running is weeks.
  std::erase_if(sessions_, [&](const auto& entry) {
    return entry.second.media == &path && entry.second.id == session_id;
  });
}

void WebRtcServer::publish(SoupServerMessage* message, const HttpRequest& request,
                           const WebRtcRoute& route) {
  const auto prepared = prepare_offer(request.body);
  // An error from prepare_offer is carried over into offer, so the single test below covers both
  // steps and prepared may be dereferenced after it.
  const auto offer = prepared ? read_offer(prepared->sdp)
                              : std::expected<Offer, std::string>(std::unexpect, prepared.error());
  if (!offer) {
    send(message, json_error(400, offer.error()));
    return;
  }
  // The offer is judged completely before pending_ is touched, so an unusable one cannot push
  // aside a publisher that is still connecting.
  const auto codec = choose_publish_codec(*offer);
  if (!codec) {
    send(message, json_error(400, "the offer sends no H.264, H.265 or VP8 video"));
    return;
  }
  if (auto earlier = pending_.find(route.path); earlier != pending_.end()) {
    // Only the newest of the publishers still connecting may take the path over.
    auto overtaken = earlier->second;
    log_info("WebRTC", "path " + route.path + ": publisher " + overtaken->publisher_id() +
                           " is overtaken before its media arrived");
    // Leaves pending_ before close(): if that reports on_closed at once, forget_path finds no
    // entry and does not put the path into closing_ a second time.
    pending_.erase(earlier);
    closing_.push_back(overtaken);
    overtaken->close();
  }
  auto secret = new_session_secret();
  if (!secret) {
    send(message, json_error(500, secret.error()));
    return;
  }
  const PathEntry* entry = find_path(config_, route.path);
  auto path = MediaPath::create(route.path, entry->settings, registry_, ice_settings());
  path->on_closed = [this](MediaPath& closed) { forget_path(closed); };
  path->on_reader_ended = [this](MediaPath& media, const std::string& id) {
    forget_session(media, id);
  };
  if (active_path(route.path)) {
    // The path stays with its publisher, and its readers keep watching, until the new
    // publisher's media arrives: a publisher that never connects must not cut it off.
    path->on_online = [this](MediaPath& online) { take_over(online); };
    pending_[route.path] = path;
  } else {
    // With no live publisher to protect, the path takes its name at once and needs no on_online.
    // Readers are still turned away by read() until it is ready.
    paths_[route.path] = path;
  }
  const std::string id = new_session_id();
  const Session session{WebRtcRoute::Kind::whip, route.path, id, path.get()};
  log_info("WebRTC",
           "publisher " + id + " from " + request.client_address + " offers path " + route.path);
  // Pausing holds the HTTP response back until the SDP answer exists, and the extra reference
  // keeps the message alive meanwhile. reply_later undoes both, so the callback below must run
  // exactly once.
  soup_server_message_pause(message);
  g_object_ref(message);
  // The session negotiates the prepared SDP, not the raw body. The callback holds copies of what
  // it needs, because request, route and the locals may be gone when it runs; set_aside must come
  // from the same offer as the answer it completes.
  path->publish(id, request.client_address, prepared->sdp, *codec, publishes_opus(*offer),
                [this, message, secret = *secret, session,
                 set_aside = prepared->set_aside](std::expected<std::string, std::string> answer) {
                  if (answer) answer = complete_answer(*answer, set_aside);
                  reply_later(message, "/" + session.path + "/whip/" + secret, secret, session,
                              std::move(answer));
                });
}

void WebRtcServer::take_over(MediaPath& path) {
  auto found = pending_.find(path.name());
  // Ignores a path that is no longer the pending one, for example one overtaken by a newer
  // publisher whose media arrives late.
  if (found == pending_.end() || found->second.get() != &path) return;
  // This copy keeps the path alive between leaving pending_ and entering paths_.
  auto incoming = found->second;
  pending_.erase(found);
  if (auto previous = active_path(path.name())) {
    // The old publisher may be a connection that died unnoticed.
    log_info("WebRTC",
             "path " + path.name() + ": a new publisher replaces " + previous->publisher_id());
    // The old path gives up its name before it is closed, so its forget_path cannot disturb the
    // entry made below; that call also drops the old publisher's and readers' sessions.
    paths_.erase(path.name());
    closing_.push_back(previous);
    previous->close();
  }
  // Also reached when the earlier publisher left in the meantime: the newcomer then simply takes
  // the free name.
  paths_[path.name()] = incoming;
}

// Compares the object as well as the name, so a session of a replaced publisher yields null
// instead of reaching the newcomer's media.
std::shared_ptr<MediaPath> WebRtcServer::path_of(const Session& session) const {
  for (const auto* held : {&paths_, &pending_}) {
    auto found = held->find(session.path);
    if (found != held->end() && found->second.get() == session.media && !found->second->closed()) {
      return found->second;
    }
  }
  return nullptr;
}

void WebRtcServer::read(SoupServerMessage* message, const HttpRequest& request,
                        const WebRtcRoute& route) {
  auto path = active_path(route.path);
  // A publisher that has been accepted but is not ready yet counts as nobody publishing.
  if (!path || !path->ready()) {
    send(message, json_error(404, "no one is publishing to path '" + route.path + "'"));
    return;
  }
  const auto prepared = prepare_offer(request.body);
  const auto offer = prepared ? read_offer(prepared->sdp)
                              : std::expected<Offer, std::string>(std::unexpect, prepared.error());
  if (!offer) {
    send(message, json_error(400, offer.error()));
    return;
  }
  // The codec is set by what the path sends, so the offer must be able to receive that one;
  // nothing here falls back to the other.
  const auto payload =
      path->sends_h265() ? choose_read_h265_payload(*offer) : choose_read_payload(*offer);
  if (!payload) {
    send(message, json_error(400, path->sends_h265() ? "the offer cannot receive H.265 video"
                                                     : "the offer cannot receive H.264 video"));
    return;
  }
  // With 32 readers connected the next one is refused, before a secret is made or the message is
  // paused.
  if (path->reader_count() >= kMaxReadersPerPath) {
    refusals_.refused(request.client_address,
                      "path " + route.path + ": refused a reader from " + request.client_address +
                          ": " + std::to_string(kMaxReadersPerPath) +
                          " readers are connected, the most one path serves");
    send(message, json_error(503, "too many readers on path '" + route.path + "'"));
    return;
  }
  auto secret = new_session_secret();
  if (!secret) {
    send(message, json_error(500, secret.error()));
    return;
  }
  const std::string id = new_session_id();
  const Session session{WebRtcRoute::Kind::whep, route.path, id, path.get()};
  log_info("WebRTC",
           "reader " + id + " from " + request.client_address + " asks for path " + route.path);
  soup_server_message_pause(message);
  g_object_ref(message);
  // The video section's index is dereferenced unchecked and relies on the payload test above
  // having turned away offers without video. An offer without audio passes index 0, so that index
  // alone does not tell whether there is audio.
  path->add_reader(id, request.client_address, prepared->sdp,
                   MediaPath::ReaderMedia{*payload, *section_index(*offer, "video"),
                                          choose_read_audio_payload(*offer),
                                          section_index(*offer, "audio").value_or(0)},
                   [this, message, secret = *secret, session, set_aside = prepared->set_aside](
                       std::expected<std::string, std::string> answer) {
                     if (answer) answer = complete_answer(*answer, set_aside);
                     reply_later(message, "/" + session.path + "/whep/" + secret, secret, session,
                                 std::move(answer));
                   });
}

void WebRtcServer::reply_later(SoupServerMessage* message, const std::string& location,
                               const std::string& secret, const Session& session,
                               std::expected<std::string, std::string> answer) {
  HttpAnswer http;
  if (answer) {
    // Recorded before the answer goes out, so that a PATCH or DELETE sent right after it finds the
    // session. A failed offer leaves no entry.
    sessions_[secret] = session;
    http = session_created(*answer, location, secret, config_.webrtc_ice_servers);
  } else {
    log_warn("WebRTC", "session " + session.id + ": " + answer.error());
    http = json_error(500, answer.error());
  }
  // The answer must be in place before the message is unpaused, and the reference taken by publish
  // or read is released last.
  send(message, http);
  soup_server_message_unpause(message);
  g_object_unref(message);
}

void WebRtcServer::end_session(SoupServerMessage* message, const HttpRequest& request,
                               const WebRtcRoute& route) {
  auto found = sessions_.find(*route.session);
  // The secret counts only under its own URL: one issued for /cam/whip is answered 404 under
  // /cam/whep or another path.
  if (found == sessions_.end() || found->second.path != route.path ||
      found->second.kind != route.kind) {
    send(message, json_error(404, "session not found"));
    return;
  }
  auto path = path_of(found->second);
  // Copied because the erase below invalidates found.
  const std::string id = found->second.id;
  if (request.method == "PATCH") {
    // Candidates for a path that has already closed are dropped, and the client still gets its
    // 204.
    if (path) path->add_remote_candidates(id, request.body);
    send(message, HttpAnswer{204, "", "", {}, {}});
    return;
  }
  // Erased before the path is told: remove_reader and close may lead back into forget_session or
  // forget_path, which erase from the same map and would leave found dangling.
  sessions_.erase(found);
  if (path) {
    if (route.kind == WebRtcRoute::Kind::whep) {
      path->remove_reader(id);
    } else if (path->publisher_id() == id) {
      // Only the path's current publisher may close it, and doing so ends it for its readers too.
      log_info("WebRTC", "publisher " + id + " of path " + route.path + " ended its session");
      path->close();
    }
  }
  send(message, HttpAnswer{200, "application/json", R"({"status":"ok"})", {}, {}});
}

void WebRtcServer::stop() {
  stopping_ = true;
  // Works on a list of its own, since closing a path can change all three containers through
  // forget_path. The copies also keep each path alive for the finished() checks.
  std::vector<std::shared_ptr<MediaPath>> open;
  for (auto& [name, path] : paths_) open.push_back(path);
  for (auto& [name, path] : pending_) open.push_back(path);
  for (auto& path : closing_) open.push_back(path);
  for (auto& path : open) path->close();
  const auto deadline = std::chrono::steady_clock::now() + kStopTimeout;
  auto all_closed = [&] {
    for (auto& path : open) {
      if (!path->finished()) return false;
    }
    return true;
  };
  // Held for the whole wait, so that the work streaming threads hand over runs here and
  // nowhere else, between two iterations too.
  g_main_context_acquire(nullptr);
  while (!all_closed() && std::chrono::steady_clock::now() < deadline) {
    // Does not block, so the deadline is checked again about every 2 ms even when no event
    // arrives.
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  g_main_context_release(nullptr);
  if (!all_closed()) log_warn("WebRTC", "some recordings did not close in time");
  // A path that missed the deadline may still close later, and must not call back into a server
  // that has let go of it.
  for (auto& path : open) {
    path->on_closed = nullptr;
    path->on_reader_ended = nullptr;
  }
  paths_.clear();
  pending_.clear();
  closing_.clear();
}

}  // namespace standin
