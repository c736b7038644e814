// The whole stand-in on one GLib main loop: the control API, the playback server and the
// WebRTC (WHIP/WHEP) server, each on its configured address.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <vector>

#include "standin/config.hpp"
#include "standin/http_server.hpp"
#include "standin/path_registry.hpp"
#include "standin/record_cleaner.hpp"

namespace standin {

class UdpRelay;
class WebRtcServer;

class Server {
 public:
  explicit Server(Config config);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Opens every enabled listener; the first that cannot listen ends the start.
  std::expected<void, std::string> start();

  // Ends every session and closes open recordings; waits a bounded time for them.
  void stop();

 private:
  Config config_;
  PathRegistry registry_;
  std::vector<std::unique_ptr<HttpListener>> listeners_;
  std::shared_ptr<UdpRelay> media_port_;
  std::unique_ptr<WebRtcServer> webrtc_;
  RecordCleaner cleaner_;
};

}  // namespace standin
