/*
 * Opens an HTTP listener for each enabled service and hands its requests to the code that answers
 * them. Control API and playback answers pass through a CORS policy before they are sent, while
 * WebRTC requests go to webrtc_, which is given the message itself. The handlers capture `this`
 * and use the Server's own members, so the Server must outlive their last call.
 */
#include "standin/server.hpp"

#include "standin/control_api.hpp"
#include "standin/cors.hpp"
#include "standin/log.hpp"
#include "standin/playback.hpp"
#include "standin/udp_relay.hpp"
#include "standin/webrtc_server.hpp"

namespace standin {

// The cleaner is built from the member config_, since the parameter has been moved from by then.
// Its callback asks registry_ for the names when called, not once at construction.
Server::Server(Config config)
    : config_(std::move(config)), cleaner_(config_, [this] { return registry_.names(); }) {}

// Defined here because the header only forward-declares WebRtcServer, and unique_ptr needs the
// complete type to delete it.
Server::~Server() = default;

// The first failure returns at once: listeners opened before it stay in listeners_, and the
// cleaner is not started.
std::expected<void, std::string> Server::start() {
  const HttpLimits limits{config_.read_timeout, config_.write_timeout};
  if (config_.api) {
    const CorsPolicy api_cors{config_.api_allow_origins, "OPTIONS, GET, POST, PATCH, DELETE",
                              "Authorization, Content-Type"};
    auto listener = HttpListener::open(config_.api_address, limits, "API");
    if (!listener) return std::unexpected("control API: " + listener.error());
    (*listener)->set_handler(
        [this, api_cors](SoupServerMessage* message, const HttpRequest& request) {
          const HttpAnswer answer = answer_with_cors(
              api_cors, request, [&] { return answer_control_api(config_, registry_, request); });
          log_debug("API", escape_for_log(request.method) + " " + escape_for_log(request.path) +
                               " " + std::to_string(answer.status));
          send_answer(message, answer);
        });
    log_info("API", "listener opened on " + config_.api_address.text);
    listeners_.push_back(std::move(*listener));
  }
  if (config_.playback) {
    const CorsPolicy playback_cors{config_.playback_allow_origins, "OPTIONS, GET", "Authorization"};
    auto listener = HttpListener::open(config_.playback_address, limits, "playback");
    if (!listener) return std::unexpected("playback server: " + listener.error());
    (*listener)->set_handler(
        [this, playback_cors](SoupServerMessage* message, const HttpRequest& request) {
          const HttpAnswer answer = answer_with_cors(
              playback_cors, request, [&] { return answer_playback(config_, request); });
          // A pending answer's status is known only once it has been worked out.
          log_debug("playback",
                    request.method + " " + request.path + " " +
                        (answer.pending ? "worked out in steps" : std::to_string(answer.status)));
          send_answer(message, answer);
        });
    log_info("playback", "listener opened on " + config_.playback_address.text);
    listeners_.push_back(std::move(*listener));
  }
  if (config_.webrtc) {
    auto listener = HttpListener::open(config_.webrtc_address, limits, "WebRTC");
    if (!listener) return std::unexpected("WebRTC server: " + listener.error());
    // An empty webrtcLocalUDPAddress leaves every session's ICE on ports of its own.
    if (!config_.webrtc_local_udp_address.text.empty()) {
      auto relay = UdpRelay::open(config_.webrtc_local_udp_address);
      if (!relay) return std::unexpected("WebRTC media port: " + relay.error());
      media_port_ = std::move(*relay);
    }
    // Created after the listener, whose refusals() it takes, and before the handlers below, which
    // dereference webrtc_. media_port_ is null here when no shared UDP address is configured.
    webrtc_ =
        std::make_unique<WebRtcServer>(config_, registry_, (*listener)->refusals(), media_port_);
    (*listener)->set_header_check(
        [this](const HttpRequest& request) { return webrtc_->check_headers(request); });
    (*listener)->set_handler([this](SoupServerMessage* message, const HttpRequest& request) {
      webrtc_->handle(message, request);
    });
    // One line once both listen, as the media server does: whoever waits for it may send
    // offers at once.
    std::string opened = "listener opened on " + config_.webrtc_address.text + " (HTTP)";
    if (media_port_) opened += ", " + config_.webrtc_local_udp_address.text + " (UDP)";
    log_info("WebRTC", opened);
    listeners_.push_back(std::move(*listener));
  }
  // Reached only once the enabled listeners are open.
  cleaner_.start();
  return {};
}

// Sessions end before the listeners close. webrtc_ is null when WebRTC is disabled or start()
// failed before creating it.
void Server::stop() {
  if (webrtc_) webrtc_->stop();
  for (auto& listener : listeners_) listener->close();
}

}  // namespace standin
