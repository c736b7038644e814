#include "standin/http_server.hpp"

#include <cstring>

namespace standin {
namespace {

using Handler = std::function<void(SoupServerMessage*, const HttpRequest&)>;

void dispatch(SoupServer*, SoupServerMessage* message, const char* path, GHashTable* query,
              gpointer data) {
  const auto& handler = *static_cast<Handler*>(data);
  handler(message, read_request(message, path, query));
}

void delete_handler(gpointer data) {
  delete static_cast<Handler*>(data);
}

}  // namespace

std::expected<SoupServerPtr, std::string> open_listener(const ListenAddress& address) {
  SoupServerPtr server(
      SOUP_SERVER(g_object_new(SOUP_TYPE_SERVER, "server-header", "xelvo-standin ", nullptr)),
      g_object_unref);
  GError* error = nullptr;
  gboolean listening = FALSE;
  if (address.host.empty()) {
    listening =
        soup_server_listen_all(server.get(), address.port, SoupServerListenOptions(0), &error);
  } else {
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
  return server;
}

HttpRequest read_request(SoupServerMessage* message, const char* path, GHashTable* query) {
  HttpRequest request;
  request.method = soup_server_message_get_method(message);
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
  if (const char* authorization = soup_message_headers_get_one(headers, "Authorization")) {
    request.authorization = authorization;
  }
  if (const char* host = soup_message_headers_get_one(headers, "Host")) request.host = host;
  if (const char* type = soup_message_headers_get_content_type(headers, nullptr)) {
    request.content_type = type;
  }
  if (const char* remote = soup_server_message_get_remote_host(message)) {
    request.client_address = remote;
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
  soup_server_message_set_status(message, static_cast<guint>(answer.status), nullptr);
  SoupMessageHeaders* headers = soup_server_message_get_response_headers(message);
  for (const auto& [name, value] : answer.headers) {
    soup_message_headers_replace(headers, name.c_str(), value.c_str());
  }
  if (answer.file_path) {
    GError* error = nullptr;
    GMappedFile* mapped = g_mapped_file_new(answer.file_path->c_str(), FALSE, &error);
    if (mapped == nullptr) {
      g_clear_error(&error);
      soup_server_message_set_status(message, 500, nullptr);
      return;
    }
    GBytes* bytes = g_mapped_file_get_bytes(mapped);
    g_mapped_file_unref(mapped);
    soup_message_headers_set_content_type(headers, answer.content_type.c_str(), nullptr);
    soup_message_body_append_bytes(soup_server_message_get_response_body(message), bytes);
    g_bytes_unref(bytes);
    return;
  }
  if (!answer.content_type.empty() || !answer.body.empty()) {
    soup_server_message_set_response(message, answer.content_type.c_str(), SOUP_MEMORY_COPY,
                                     answer.body.data(), answer.body.size());
  }
}

void add_handler(SoupServer* server, const std::string& prefix, Handler handler) {
  soup_server_add_handler(server, prefix.c_str(), dispatch, new Handler(std::move(handler)),
                          delete_handler);
}

}  // namespace standin
