// libsoup glue: listeners on configured addresses and the translation between
// SoupServerMessage and the transport-free request and answer.
#pragma once

#include <libsoup/soup.h>

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "standin/config.hpp"
#include "standin/http_types.hpp"

namespace standin {

using SoupServerPtr = std::unique_ptr<SoupServer, decltype(&g_object_unref)>;

// A server listening on the address (an empty host: every IPv4 and IPv6 address), or the
// sentence saying why it cannot.
std::expected<SoupServerPtr, std::string> open_listener(const ListenAddress& address);

HttpRequest read_request(SoupServerMessage* message, const char* path, GHashTable* query);

void send_answer(SoupServerMessage* message, const HttpAnswer& answer);

// Registers `handler` for every request under `prefix` ("/" for all).
void add_handler(SoupServer* server, const std::string& prefix,
                 std::function<void(SoupServerMessage*, const HttpRequest&)> handler);

}  // namespace standin
