#include "standin/server.hpp"

#include "standin/control_api.hpp"
#include "standin/log.hpp"
#include "standin/playback.hpp"
#include "standin/webrtc_server.hpp"

namespace standin {

Server::Server(Config config) : config_(std::move(config)) {}

Server::~Server() = default;

std::expected<void, std::string> Server::start() {
  if (config_.api) {
    auto listener = open_listener(config_.api_address);
    if (!listener) return std::unexpected("control API: " + listener.error());
    add_handler(
        listener->get(), "/", [this](SoupServerMessage* message, const HttpRequest& request) {
          const HttpAnswer answer = answer_control_api(config_, registry_, request);
          log_debug("api",
                    request.method + " " + request.path + " " + std::to_string(answer.status));
          send_answer(message, answer);
        });
    log_info("api", "listener opened on " + config_.api_address.text);
    listeners_.push_back(std::move(*listener));
  }
  if (config_.playback) {
    auto listener = open_listener(config_.playback_address);
    if (!listener) return std::unexpected("playback server: " + listener.error());
    add_handler(
        listener->get(), "/", [this](SoupServerMessage* message, const HttpRequest& request) {
          const HttpAnswer answer = answer_playback(config_, request);
          log_debug("playback",
                    request.method + " " + request.path + " " + std::to_string(answer.status));
          send_answer(message, answer);
        });
    log_info("playback", "listener opened on " + config_.playback_address.text);
    listeners_.push_back(std::move(*listener));
  }
  if (config_.webrtc) {
    auto listener = open_listener(config_.webrtc_address);
    if (!listener) return std::unexpected("WebRTC server: " + listener.error());
    webrtc_ = std::make_unique<WebRtcServer>(config_, registry_);
    add_handler(listener->get(), "/",
                [this](SoupServerMessage* message, const HttpRequest& request) {
                  webrtc_->handle(message, request);
                });
    log_info("webrtc", "listener opened on " + config_.webrtc_address.text + " (TCP)");
    listeners_.push_back(std::move(*listener));
  }
  return {};
}

void Server::stop() {
  if (webrtc_) webrtc_->stop();
  for (auto& listener : listeners_) soup_server_disconnect(listener.get());
}

}  // namespace standin
