// WHIP publishing and WHEP reading over HTTP on the WebRTC address.
#pragma once

#include <libsoup/soup.h>

#include "standin/config.hpp"
#include "standin/http_types.hpp"
#include "standin/path_registry.hpp"

namespace standin {

class WebRtcServer {
 public:
  WebRtcServer(const Config& config, PathRegistry& registry);
  ~WebRtcServer();
  void handle(SoupServerMessage* message, const HttpRequest& request);
  void stop();

 private:
  const Config& config_;
  PathRegistry& registry_;
};

}  // namespace standin
