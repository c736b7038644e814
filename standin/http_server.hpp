// libsoup glue: listeners on configured addresses with the limits every listener keeps, and
// the translation between SoupServerMessage and the transport-free request and answer.
#pragma once

#include <libsoup/soup.h>

#include <chrono>
#include <cstddef>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "standin/config.hpp"
#include "standin/http_types.hpp"
#include "standin/idle_connections.hpp"
#include "standin/log.hpp"
#include "standin/refusal_log.hpp"

namespace standin {

using SoupServerPtr = std::unique_ptr<SoupServer, decltype(&g_object_unref)>;

// The largest request body read: an SDP offer with every codec a browser knows and all of
// its candidates is under 16 KiB, and ICE fragments are smaller still.
constexpr std::size_t kMaxRequestBody = 64 * 1024;

// Connections one listener keeps open at once. Every connection holds a descriptor, and the
// usual limit of 1,024 per process must leave room for the media sockets and the recording
// files: three listeners at this cap take three quarters of it at most.
constexpr std::size_t kMaxConnectionsPerListener = 256;

struct HttpLimits {
  // Longest time from a connection's (or its next request's) start until the request has
  // been read whole; an idle kept-alive connection is closed after it too.
  std::chrono::microseconds read_timeout = std::chrono::seconds(10);
  // Longest time the client may leave an answer unread.
  std::chrono::microseconds write_timeout = std::chrono::seconds(10);
};

using Handler = std::function<void(SoupServerMessage*, const HttpRequest&)>;

// Looks at a request once its headers are read, before its body: an answer given here is
// sent at once and the body is never read.
using HeaderCheck = std::function<std::optional<HttpAnswer>(const HttpRequest&)>;

class HttpListener {
 public:
  // A listener on the address (an empty host: every IPv4 and IPv6 address), or the sentence
  // saying why it cannot listen. `component` names it in log lines.
  static std::expected<std::unique_ptr<HttpListener>, std::string> open(
      const ListenAddress& address, const HttpLimits& limits, std::string component);
  ~HttpListener();
  HttpListener(const HttpListener&) = delete;
  HttpListener& operator=(const HttpListener&) = delete;

  // Registers `handler` for every request.
  void set_handler(Handler handler);
  void set_header_check(HeaderCheck check);

  // Where refused requests of this listener are logged.
  RefusalLog& refusals() { return refusals_; }

  // Stops listening and ends the open connections.
  void close();

 private:
  HttpListener(SoupServerPtr server, const HttpLimits& limits, std::string component);
  static void on_request_started(SoupServer*, SoupServerMessage* message, gpointer self);
  static void on_headers(SoupServer*, SoupServerMessage* message, const char* path,
                         GHashTable* query, gpointer self);
  static void on_request_done(SoupServer*, SoupServerMessage* message, gpointer self);
  bool admit(SoupServerMessage* message);

  SoupServerPtr server_;
  HttpLimits limits_;
  std::string component_;
  RefusalLog refusals_{[this](const std::string& line) { log_info(component_, line); }};
  // The sockets of the connections admitted; libsoup may keep a socket object after its
  // connection is closed, so a closed one no longer counts.
  std::vector<GSocket*> connections_;
  IdleConnections idle_;
  Handler handler_;
  HeaderCheck check_;
};

HttpRequest read_request(SoupServerMessage* message, const char* path, GHashTable* query);

void send_answer(SoupServerMessage* message, const HttpAnswer& answer);

}  // namespace standin
