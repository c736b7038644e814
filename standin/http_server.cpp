/*
 * Serves HTTP through libsoup and takes each request along libsoup's signals: admission and a
 * RequestState at its start, a check once the headers are read, the body gathered chunk by chunk,
 * then the handler and its answer. The RequestState attached to the message ties these callbacks
 * together; a message without one was not admitted. A read timer and then a write timer bound each
 * admitted request, and running out shuts its socket. The server's callbacks hold the listener as
 * a bare pointer, so its destructor has to detach them before the members go.
 */
#include "standin/http_server.hpp"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <map>
#include <vector>

#include "standin/log.hpp"
#include "standin/streamed_answer.hpp"

namespace standin {
namespace {

using std::chrono::milliseconds;

constexpr const char* kStateKey = "standin-request-state";

// Rounds down to whole milliseconds but never below 1: 1,500 µs gives 1, and 400 µs would give 0
// and is raised to 1. A zero timeout therefore means 1 ms, not "no limit".
guint timeout_ms(std::chrono::microseconds timeout) {
  return static_cast<guint>(
      std::max<long long>(1, std::chrono::duration_cast<milliseconds>(timeout).count()));
}

// What the listener keeps per request: the connection's socket, to close it when a limit
// runs out, the body read so far, and the timers of the two timeouts.
struct RequestState {
  // Weak: cleared once the connection is gone.
  GSocket* socket = nullptr;
  // Copied from the listener, because the message's own callbacks are connected without a pointer
  // to it.
  HttpLimits limits;
  std::string component;
  std::string client;
  std::string body;
  // True from the moment on_headers accepts the request until an early answer is written. While
  // false, on_chunk drops what arrives and read_request does not look at `body`.
  bool collecting = false;
  // GLib source ids; 0 means that no timer runs.
  unsigned read_timer = 0;
  unsigned write_timer = 0;

  // The timers and the weak pointer both hold addresses inside this object, so they must be undone
  // before its memory goes: a late timer would read freed memory, and GLib would write its null
  // there.
  ~RequestState() {
    stop(read_timer);
    stop(write_timer);
    if (socket != nullptr) g_object_remove_weak_pointer(G_OBJECT(socket), (gpointer*)&socket);
  }

  // Zeroes the caller's id, so that stopping twice is harmless; GLib complains about removing a
  // source that no longer exists.
  static void stop(unsigned& timer) {
    if (timer != 0) g_source_remove(timer);
    timer = 0;
  }

  // Ends the connection under libsoup's feet: its next read or write meets the end of the
  // stream and it drops the connection as a client that went away.
  void close_connection(const std::string& why) {
    log_debug(component, "closed the connection of " + client + ": " + why);
    if (socket != nullptr) g_socket_shutdown(socket, TRUE, TRUE, nullptr);
  }

  // Replaces a timer still running, so arming again grants the full period anew.
  void arm(unsigned& timer, std::chrono::microseconds timeout, gboolean (*expired)(gpointer)) {
    stop(timer);
    timer = g_timeout_add(timeout_ms(timeout), expired, this);
  }
};

gboolean read_expired(gpointer data) {
  auto* state = static_cast<RequestState*>(data);
  // The source ends with this callback's return, so its id is forgotten here and the destructor
  // does not try to remove it again.
  state->read_timer = 0;
  state->close_connection("the request was not read within readTimeout");
  return G_SOURCE_REMOVE;
}

gboolean write_expired(gpointer data) {
  auto* state = static_cast<RequestState*>(data);
  state->write_timer = 0;
  state->close_connection("the answer was not taken within writeTimeout");
  return G_SOURCE_REMOVE;
}

// Null for a message that on_request_started did not admit, which is why the callbacks test it.
RequestState* state_of(SoupServerMessage* message) {
  return static_cast<RequestState*>(g_object_get_data(G_OBJECT(message), kStateKey));
}

// libsoup reads a request's whole body before it sends any answer, so an answer that must
// not wait for the body (a refusal on the headers, a body past the limit) is written
// straight to the socket, which is then shut for writing. libsoup goes on reading and
// dropping what the client still sends, up to readTimeout, and then drops the connection.
void answer_before_body(RequestState& state, const HttpAnswer& answer) {
  // Only `body` is written here and counted in Content-Length; `parts`, `source` and `pending` are
  // not looked at, so an answer passed in must carry its bytes in `body`.
  std::string text = "HTTP/1.1 " + std::to_string(answer.status) + " " +
                     soup_status_get_phrase(static_cast<guint>(answer.status)) +
                     "\r\nConnection: close\r\n";
  for (const auto& [name, value] : answer.headers) text += name + ": " + value + "\r\n";
  if (!answer.content_type.empty()) text += "Content-Type: " + answer.content_type + "\r\n";
  text += "Content-Length: " + std::to_string(answer.body.size()) + "\r\n\r\n" + answer.body;
  // Turned off along with clearing the body: otherwise later chunks would start filling it again
  // from zero and could bring a second answer onto the same socket.
  state.collecting = false;
  state.body.clear();
  if (state.socket == nullptr) return;
  g_socket_send(state.socket, text.data(), text.size(), nullptr, nullptr);
  // Only the sending side is shut. Closing a socket with unread input can make TCP reset the
  // connection, which may destroy the answer before the client has read it.
  g_socket_shutdown(state.socket, FALSE, TRUE, nullptr);
}

void on_chunk(SoupServerMessage* message, GBytes* chunk, gpointer) {
  RequestState* state = state_of(message);
  if (state == nullptr || !state->collecting) return;
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(chunk, &size));
  // Tested before appending, so the stored body never passes 65,536 bytes: with 60,000 held, a
  // chunk of 5,536 still fits and one of 5,537 is refused. For a chunked body this is the only
  // size check, as its length is not announced.
  if (state->body.size() + size > kMaxRequestBody) {
    log_debug(state->component, "refused a request body from " + state->client + " larger than " +
                                    std::to_string(kMaxRequestBody) + " bytes");
    const HttpAnswer answer = json_error(413, "request body too large");
    send_answer(message, answer);
    answer_before_body(*state, answer);
    return;
  }
  state->body.append(data, size);
}

// From here until the answer's headers are written neither timer runs, so the time a handler takes
// to answer is not limited by them.
void on_body_read(SoupServerMessage* message, gpointer) {
  if (RequestState* state = state_of(message)) RequestState::stop(state->read_timer);
}

// Runs after the headers and again after each piece of body written, restarting the write timer.
// The limit is thus on a stall, not on the whole answer: at 10 s, a long download may take minutes
// as long as some of it goes out within every 10 s.
void on_answer_progress(SoupServerMessage* message, gpointer) {
  RequestState* state = state_of(message);
  if (state == nullptr) return;
  RequestState::stop(state->read_timer);
  state->arm(state->write_timer, state->limits.write_timeout, write_expired);
}

void on_answer_done(SoupServerMessage* message, gpointer) {
  if (RequestState* state = state_of(message)) RequestState::stop(state->write_timer);
}

// `data` is the address of the listener's handler_ member, so a handler set after construction is
// used without registering again.
void dispatch(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
              gpointer data) {
  const auto& handler = *static_cast<Handler*>(data);
  if (handler) handler(message, read_request(message, path, query));
}

// The body from its parts, files mapped rather than read. A file that no longer holds the
// bytes the answer was made from (removed or cut short since) fails the whole answer.
void send_parts(SoupServerMessage* message, const HttpAnswer& answer) {
  // One mapping per file, however many spans refer to it. A file that could not be mapped stays as
  // null.
  std::map<std::filesystem::path, GMappedFile*> mapped;
  std::vector<GBytes*> pieces;
  bool complete = true;
  for (const auto& part : answer.parts) {
    if (const auto* bytes = std::get_if<std::string>(&part)) {
      pieces.push_back(g_bytes_new(bytes->data(), bytes->size()));
      continue;
    }
    const auto& span = std::get<FileSpan>(part);
    auto [file, added] = mapped.try_emplace(span.file, nullptr);
    if (added) file->second = g_mapped_file_new(span.file.c_str(), FALSE, nullptr);
    // Compares by subtraction because offset plus length could overflow. For a file of 1,000
    // bytes, offset 900 with length 100 passes and length 101 fails; offset 1,001 already fails
    // the middle test, before the subtraction could wrap below zero.
    if (file->second == nullptr || g_mapped_file_get_length(file->second) < span.offset ||
        g_mapped_file_get_length(file->second) - span.offset < span.length) {
      complete = false;
      break;
    }
    GBytes* whole = g_mapped_file_get_bytes(file->second);
    pieces.push_back(g_bytes_new_from_bytes(whole, span.offset, span.length));
    g_bytes_unref(whole);
  }
  // The pieces keep their own hold on the mapped memory, so it stays valid until the last of them
  // is released, after this function has let go of the files.
  for (auto& [path, file] : mapped) {
    if (file != nullptr) g_mapped_file_unref(file);
  }
  SoupMessageBody* body = soup_server_message_get_response_body(message);
  // The body is filled only after every part has been checked, so a failure halfway leaves no
  // partial body behind.
  if (complete) {
    soup_message_headers_set_content_type(soup_server_message_get_response_headers(message),
                                          answer.content_type.c_str(), nullptr);
    for (GBytes* piece : pieces) soup_message_body_append_bytes(body, piece);
  } else {
    soup_server_message_set_status(message, 500, nullptr);
  }
  // The message body took its own references; these are dropped on both paths.
  for (GBytes* piece : pieces) g_bytes_unref(piece);
}

}  // namespace

std::expected<std::unique_ptr<HttpListener>, std::string> HttpListener::open(
    const ListenAddress& address, const HttpLimits& limits, std::string component) {
  // Owned from the start, so each error return below frees the server. The trailing space in the
  // header value makes libsoup append its own name and version.
  SoupServerPtr server(
      SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "xelvo-standin ", nullptr)),
      g_object_unref);
  GError* error = nullptr;
  gboolean listening = FALSE;
  if (address.host.empty()) {
    listening =
        soup_server_listen_all(server.get(), address.port, SoupServerListenOptions(0), &error);
  } else {
    // The GLib call below parses numeric addresses only and looks up no names. "localhost" is
    // therefore translated by hand, to IPv4 loopback alone, and any other name is reported as
    // invalid.
    const std::string host = address.host == "localhost" ? "127.0.0.1" : address.host;
    GInetAddress* inet = g_inet_address_new_from_string(host.c_str());
    if (inet == nullptr) return std::unexpected("invalid listen address " + address.text);
    GSocketAddress* socket_address = g_inet_socket_address_new(inet, address.port);
    g_object_unref(inet);
    listening =
        soup_server_listen(server.get(), socket_address, SoupServerListenOptions(0), &error);
    g_object_unref(socket_address);
  }
  if (!listening) {
    std::string message = "could not listen on " + address.text + ": " +
                          (error != nullptr ? error->message : "unknown error");
    g_clear_error(&error);
    return std::unexpected(message);
  }
  // The constructor is private, which rules out std::make_unique.
  return std::unique_ptr<HttpListener>(
      new HttpListener(std::move(server), limits, std::move(component)));
}

// idle_ is given the member component_, since the parameter has been moved from by then; this
// relies on component_ being declared before idle_.
HttpListener::HttpListener(SoupServerPtr server, const HttpLimits& limits, std::string component)
    : server_(std::move(server)),
      limits_(limits),
      component_(std::move(component)),
      idle_(limits.read_timeout, component_) {
  g_signal_connect(server_.get(), "request-started", G_CALLBACK(on_request_started), this);
  g_signal_connect(server_.get(), "request-finished", G_CALLBACK(on_request_done), this);
  g_signal_connect(server_.get(), "request-aborted", G_CALLBACK(on_request_done), this);
  // The early handler runs when the headers are in, the ordinary one when the body is. A null path
  // makes both apply to every path.
  soup_server_add_early_handler(server_.get(), nullptr, on_headers, this, nullptr);
  soup_server_add_handler(server_.get(), nullptr, dispatch, &handler_, nullptr);
}

// Closing comes first, while the object is still whole for whatever the server signals as it drops
// connections. The callbacks are detached next, in case someone else still holds the server, and
// the references taken by admit are released last.
HttpListener::~HttpListener() {
  close();
  g_signal_handlers_disconnect_by_data(server_.get(), this);
  soup_server_remove_handler(server_.get(), nullptr);
  for (GSocket* socket : connections_) g_object_unref(socket);
}

void HttpListener::set_handler(Handler handler) {
  handler_ = std::move(handler);
}

void HttpListener::set_header_check(HeaderCheck check) {
  check_ = std::move(check);
}

void HttpListener::close() {
  idle_.clear();
  soup_server_disconnect(server_.get());
}

// Runs for every request, not once per connection: a later request on a kept-alive connection
// finds its socket listed and passes at once.
bool HttpListener::admit(SoupServerMessage* message) {
  GSocket* socket = soup_server_message_get_socket(message);
  if (socket == nullptr) return false;
  if (std::ranges::find(connections_, socket) != connections_.end()) return true;
  // Closed sockets are swept out only when a new connection comes. Until then the reference held
  // keeps the object alive, so its address cannot turn up again as a different socket and match
  // the search above.
  std::erase_if(connections_, [](GSocket* open) {
    if (!g_socket_is_closed(open)) return false;
    g_object_unref(open);
    return true;
  });
  // The new socket is not in the list yet, so the 256th connection is admitted and the 257th
  // refused.
  if (connections_.size() >= kMaxConnectionsPerListener) {
    const char* remote = soup_server_message_get_remote_host(message);
    const std::string client = remote != nullptr ? remote : "?";
    refusals_.refused(client, "refused a connection from " + client + ": " +
                                  std::to_string(kMaxConnectionsPerListener) +
                                  " connections are open, the most the " + component_ +
                                  " listener serves");
    g_socket_shutdown(socket, TRUE, TRUE, nullptr);
    return false;
  }
  connections_.push_back(G_SOCKET(g_object_ref(socket)));
  return true;
}

void HttpListener::on_request_started(SoupServer*, SoupServerMessage* message, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  if (GSocket* socket = soup_server_message_get_socket(message)) self->idle_.busy(socket);
  if (!self->admit(message)) return;
  auto* state = new RequestState();
  // Not null here, because admit returns false without a socket. The weak pointer then lets GLib
  // clear the field when the socket object goes.
  state->socket = soup_server_message_get_socket(message);
  g_object_add_weak_pointer(G_OBJECT(state->socket), (gpointer*)&state->socket);
  state->limits = self->limits_;
  state->component = self->component_;
  if (const char* remote = soup_server_message_get_remote_host(message)) state->client = remote;
  // Hands the state to the message, which deletes it when it is itself destroyed.
  g_object_set_data_full(
      G_OBJECT(message), kStateKey, state,
      +[](gpointer state) { delete static_cast<RequestState*>(state); });
  state->arm(state->read_timer, state->limits.read_timeout, read_expired);
  g_signal_connect(message, "got-chunk", G_CALLBACK(on_chunk), nullptr);
  g_signal_connect(message, "got-body", G_CALLBACK(on_body_read), nullptr);
  g_signal_connect(message, "wrote-headers", G_CALLBACK(on_answer_progress), nullptr);
  g_signal_connect(message, "wrote-body-data", G_CALLBACK(on_answer_progress), nullptr);
  g_signal_connect(message, "wrote-body", G_CALLBACK(on_answer_done), nullptr);
}

// Serves finished and aborted requests alike. The connection is handed to idle_ only if it was
// admitted and its socket still exists.
void HttpListener::on_request_done(SoupServer*, SoupServerMessage* message, gpointer data) {
  RequestState* state = state_of(message);
  if (state == nullptr || state->socket == nullptr) return;
  static_cast<HttpListener*>(data)->idle_.watch(message, state->socket, state->client);
}

void HttpListener::on_headers(SoupServer*, SoupServerMessage* message, const char* path,
                              GHashTable* query, gpointer data) {
  auto* self = static_cast<HttpListener*>(data);
  RequestState* state = state_of(message);
  if (state == nullptr) {
    // Not admitted: its socket is shut already.
    send_answer(message, json_error(503, "too many connections"));
    return;
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  const SoupEncoding encoding = soup_message_headers_get_encoding(headers);
  // Stays 0 for a chunked body, whose size shows only as it arrives; on_chunk holds it to the
  // limit.
  const goffset length = encoding == SOUP_ENCODING_CONTENT_LENGTH
                             ? soup_message_headers_get_content_length(headers)
                             : 0;
  // The body is kept here, within the limit, rather than by libsoup, which keeps all of it;
  // a refused request's body is dropped as it comes.
  soup_message_body_set_accumulate(soup_server_message_get_request_body(message), FALSE);
  // Set as the message's answer too, so that libsoup never hands the request on.
  auto refuse = [&](const HttpAnswer& answer) {
    send_answer(message, answer);
    // Without a body to wait for, libsoup sends the answer set on the message by itself. A POST
    // announcing 200 bytes needs the direct write as well.
    if (length > 0 || encoding == SOUP_ENCODING_CHUNKED) answer_before_body(*state, answer);
  };
  if (self->check_) {
    // The check sees a request with an empty body, as nothing has been collected yet. It comes
    // before the size test, so its answer wins when both would refuse.
    if (auto answer = self->check_(read_request(message, path, query))) {
      refuse(*answer);
      return;
    }
  }
  if (static_cast<std::size_t>(length) > kMaxRequestBody) {
    refuse(json_error(413, "request body too large"));
    return;
  }
  // Set last, so that only a request past both tests has its body stored.
  state->collecting = true;
}

// Called twice for an accepted request when a header check is set: for that check, and again in
// dispatch with the body.
HttpRequest read_request(SoupServerMessage* message, const char* path, GHashTable* query) {
  HttpRequest request;
  request.method = soup_server_message_get_method(message);
  // Null when the path holds a malformed escape or an encoded zero byte; the path is then kept as
  // received. "/a%20b" becomes "/a b".
  char* decoded = g_uri_unescape_string(path, nullptr);
  request.path = decoded != nullptr ? decoded : path;
  g_free(decoded);
  if (query != nullptr) {
    GHashTableIter iter;
    gpointer key = nullptr;
    gpointer value = nullptr;
    g_hash_table_iter_init(&iter, query);
    while (g_hash_table_iter_next(&iter, &key, &value)) {
      request.query[static_cast<const char*>(key)] = static_cast<const char*>(value);
    }
  }
  SoupMessageHeaders* headers = soup_server_message_get_request_headers(message);
  // A missing header leaves the optional unset, which stays distinct from one sent empty.
  if (const char* authorization = soup_message_headers_get_one(headers, "Authorization")) {
    request.authorization = authorization;
  }
  if (const char* host = soup_message_headers_get_one(headers, "Host")) request.host = host;
  if (const char* origin = soup_message_headers_get_one(headers, "Origin")) request.origin = origin;
  request.preflight = request.method == "OPTIONS" &&
                      soup_message_headers_get_one(headers, "Access-Control-Request-Method");
  if (const char* query_text = g_uri_get_query(soup_server_message_get_uri(message))) {
    request.query_text = query_text;
  }
  if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) {
    request.content_type = type;
  }
  if (const char* remote = soup_server_message_get_remote_host(message)) {
    request.client_address = remote;
  }
  // Copied rather than moved, so the state keeps its body and the request can be read again.
  if (RequestState* state = state_of(message); state != nullptr && state->collecting) {
    request.body = state->body;
    return request;
  }
  SoupMessageBody* body = soup_server_message_get_request_body(message);
  if (body != nullptr && body->length > 0) {
    GBytes* bytes = soup_message_body_flatten(body);
    gsize size = 0;
    const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
    request.body.assign(data, size);
    g_bytes_unref(bytes);
  }
  return request;
}

void send_answer(SoupServerMessage* message, const HttpAnswer& answer) {
  // The forms of a body have an order: `pending` or `source` first, then `parts`, and `body` only
  // when none of these is set.
  if (answer.pending || answer.source) {
    const RequestState* state = state_of(message);
    send_streamed(message, answer, state != nullptr ? state->component : "HTTP");
    return;
  }
  soup_server_message_set_status(message, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (auto it = answer.headers.begin(); it != answer.headers.end(); ++it) {
    // A name given more than once (Link) is sent once per value.
    const bool repeated = std::any_of(answer.headers.begin(), it, [&](const auto& earlier) {
      return g_ascii_strcasecmp(earlier.first.c_str(), it->first.c_str()) == 0;
    });
    if (repeated) {
      soup_message_headers_append(headers, it->first.c_str(), it->second.c_str());
    } else {
      // The first use of a name replaces what the message already holds, so an answer set over an
      // earlier one does not double its headers.
      soup_message_headers_replace(headers, it->first.c_str(), it->second.c_str());
    }
  }
  if (answer.status == 204) {
    // libsoup 3.2 ends the connection after every 204 answer; said here, the client sends its
    // next request on a new connection instead of into one that closes unanswered.
    soup_message_headers_replace(headers, "Connection", "close");
  }
  if (!answer.parts.empty()) {
    send_parts(message, answer);
    return;
  }
  if (!answer.content_type.empty() || !answer.body.empty()) {
    // Copied, because libsoup sends the bytes after this function returns, when the answer may be
    // gone.
    soup_server_message_set_response(message, answer.content_type.c_str(), SOUP_MEMORY_COPY,
                                     answer.body.data(), answer.body.size());
  }
}

}  // namespace standin
