#include "standin/idle_connections.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <cerrno>

#include "standin/log.hpp"

namespace standin {

// One kept-alive connection between two requests. libsoup, waiting for the next request,
// polls the same descriptor at the default priority. The watch runs at a higher one, so it
// sees the client's end of the stream first: once libsoup has read that end itself it drops
// the connection without closing it, and can no longer hand it over. The one cost: requests a
// client sent ahead, still unread in libsoup's buffer when the client closed its side, go
// unanswered.
struct IdleConnections::Idle {
  IdleConnections* owner = nullptr;
  // The finished message: through it libsoup hands the connection over to be closed.
  SoupServerMessage* last = nullptr;
  GSocket* socket = nullptr;
  std::string client;
  GSource* watch = nullptr;
  unsigned timer = 0;

  ~Idle() {
    if (watch != nullptr) {
      g_source_destroy(watch);
      g_source_unref(watch);
    }
    if (timer != 0) g_source_remove(timer);
    g_object_unref(socket);
    g_object_unref(last);
  }

  // Leaves the connection to libsoup; this object is gone afterwards.
  void forget() {
    GSocket* key = socket;
    owner->idle_.erase(key);
  }

  // Takes the connection from libsoup, which then lets go of it, and closes it; this object is
  // gone afterwards.
  void end(const std::string& why) {
    log_debug(owner->component_, "closed the connection of " + client + ": " + why);
    if (GIOStream* stream = soup_server_message_steal_connection(last)) {
      g_io_stream_close(stream, nullptr, nullptr);
      g_object_unref(stream);
    }
    forget();
  }
};

namespace {

gboolean on_readable(GSocket* socket, GIOCondition, gpointer data) {
  auto* idle = static_cast<IdleConnections::Idle*>(data);
  // libsoup closed it itself: the answer ended the connection.
  if (g_socket_is_closed(socket)) {
    idle->forget();
    return G_SOURCE_REMOVE;
  }
  char byte = 0;
  const ssize_t peeked = recv(g_socket_get_fd(socket), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (peeked > 0) {
    // The next request: libsoup reads it.
    idle->forget();
    return G_SOURCE_REMOVE;
  }
  if (peeked < 0 && (errno == EAGAIN || errno == EINTR)) return G_SOURCE_CONTINUE;
  idle->end("the client closed it");
  return G_SOURCE_REMOVE;
}

gboolean on_idle_expired(gpointer data) {
  auto* idle = static_cast<IdleConnections::Idle*>(data);
  idle->timer = 0;
  idle->end("it stayed idle for readTimeout");
  return G_SOURCE_REMOVE;
}

}  // namespace

IdleConnections::IdleConnections(std::chrono::microseconds idle_timeout, std::string component)
    : idle_timeout_(idle_timeout), component_(std::move(component)) {}

IdleConnections::~IdleConnections() = default;

void IdleConnections::watch(SoupServerMessage* message, GSocket* socket,
                            const std::string& client) {
  if (g_socket_is_closed(socket)) return;
  auto idle = std::make_unique<Idle>();
  idle->owner = this;
  // Kept as a handle only: its answer, a mapped recording perhaps, is let go now.
  soup_message_body_truncate(soup_server_message_get_response_body(message));
  idle->last = SOUP_SERVER_MESSAGE(g_object_ref(message));
  idle->socket = G_SOCKET(g_object_ref(socket));
  idle->client = client;
  // Made now, before libsoup starts waiting for the next request, so that it is in place
  // before libsoup's own wait.
  idle->watch =
      g_socket_create_source(socket, GIOCondition(G_IO_IN | G_IO_HUP | G_IO_ERR), nullptr);
  g_source_set_priority(idle->watch, G_PRIORITY_HIGH);
  g_source_set_callback(idle->watch, G_SOURCE_FUNC(on_readable), idle.get(), nullptr);
  g_source_attach(idle->watch, nullptr);
  const auto milliseconds = std::chrono::duration_cast<std::chrono::milliseconds>(idle_timeout_);
  idle->timer = g_timeout_add_full(G_PRIORITY_HIGH,
                                   static_cast<guint>(std::max<long long>(1, milliseconds.count())),
                                   on_idle_expired, idle.get(), nullptr);
  idle_.insert_or_assign(socket, std::move(idle));
}

void IdleConnections::busy(GSocket* socket) {
  idle_.erase(socket);
}

void IdleConnections::clear() {
  idle_.clear();
}

}  // namespace standin
