// A transport-free form of an HTTP exchange, so that the answers can be built and tested
// without a socket.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <variant>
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
  // The Origin header of a page's request from another origin.
  std::optional<std::string> origin;
  std::string body;
  std::string content_type;
};

// Bytes of a file sent as part of an answer's body.
struct FileSpan {
  std::filesystem::path file;
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
};

// A piece of an answer's body: bytes made for it, or bytes of a file.
using BodyPart = std::variant<std::string, FileSpan>;

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When not empty, the body is these parts in order instead of `body`.
  std::vector<BodyPart> parts;
};

HttpAnswer json_error(int status, const std::string& message);

// 401 with the challenge that makes browsers and clients send credentials.
HttpAnswer unauthorized();

}  // namespace standin
