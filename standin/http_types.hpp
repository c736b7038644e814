// A transport-free form of an HTTP exchange, so that the answers can be built and tested
// without a socket.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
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
  // The query as sent (still percent-encoded), without its "?".
  std::string query_text;
  std::optional<std::string> authorization;
  std::string client_address;
  // The Host header as sent, used to build absolute links.
  std::string host;
  // The Origin header of a page's request from another origin.
  std::optional<std::string> origin;
  // Whether the request is a CORS preflight: OPTIONS naming the method a page means to use
  // (Access-Control-Request-Method), which browsers send without credentials.
  bool preflight = false;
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

// A body made while it is sent, so that its length need not fit in memory.
class BodySource {
 public:
  virtual ~BodySource() = default;
  // The body's length when it is known before the body is made.
  virtual std::optional<std::uint64_t> length() const = 0;
  // The next parts of the body, a bounded amount; none at its end; an error when it cannot
  // go on.
  virtual std::expected<std::vector<BodyPart>, std::string> next() = 0;
};

struct HttpAnswer;

// An answer worked out in short steps over many turns of the main loop, so that one long
// answer leaves every other request served meanwhile.
class PendingAnswer {
 public:
  virtual ~PendingAnswer() = default;
  // Does one short step of the work: the answer once it is known.
  virtual std::optional<HttpAnswer> step() = 0;
};

struct HttpAnswer {
  int status = 200;
  std::string content_type;
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When not empty, the body is these parts in order instead of `body`.
  std::vector<BodyPart> parts;
  // When set, the body is made by this source while it is sent instead.
  std::shared_ptr<BodySource> source = nullptr;
  // When set, the answer is this one's once it is known; the headers above are added to it.
  std::shared_ptr<PendingAnswer> pending = nullptr;
};

HttpAnswer json_error(int status, const std::string& message);

// 401 with the challenge that makes browsers and clients send credentials.
HttpAnswer unauthorized();

}  // namespace standin
