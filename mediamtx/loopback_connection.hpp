// A TCP connection to the media server on 127.0.0.1, bounded in time: what every request of
// ours to the child (its control API, its playback server) opens and writes through.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "common/unique_fd.hpp"

namespace xelvo {

// A connected, blocking, close-on-exec socket to 127.0.0.1:<port>, the connect bounded by
// `timeout_milliseconds`. The error is the bare cause ("Connection refused (os error 111)").
std::expected<UniqueFd, std::string> connect_to_loopback(std::uint16_t port,
                                                         int timeout_milliseconds);

// Writes all of `bytes`; a peer that already closed raises no SIGPIPE.
std::expected<void, std::string> send_all(int fd, std::string_view bytes);

}  // namespace xelvo
