#include "standin/webrtc_server.hpp"

#include "standin/http_server.hpp"

namespace standin {

WebRtcServer::WebRtcServer(const Config& config, PathRegistry& registry)
    : config_(config), registry_(registry) {}

WebRtcServer::~WebRtcServer() = default;

void WebRtcServer::handle(SoupServerMessage* message, const HttpRequest&) {
  send_answer(message, json_error(404, "not found"));
}

void WebRtcServer::stop() {}

}  // namespace standin
