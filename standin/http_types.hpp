// A transport-free form of an HTTP exchange, so that the answers can be built and tested
// without a socket.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct HttpRequest {
  std::string method = "GET";
  // Decoded path, without the query.
  std::string path;
  std::map<std::string, std::string> query;
  std::optional<std::string> authorization;
  std::string client_address;
  // The Host header as sent, used to build absolute links.
  std::string host;
  std::string body;
  std::string content_type;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the body is this file's content instead of `body`.
  std::optional<std::string> file_path;
};

HttpAnswer json_error(int status, const std::string& message);

// 401 with the challenge that makes browsers and clients send credentials.
HttpAnswer unauthorized();

}  // namespace standin
