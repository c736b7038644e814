/*
 * Asks the running MediaMTX child for the state of the stream path. media_status first looks at
 * the shared process state: no child means an all-false answer, otherwise it takes the port from
 * the settings in force and calls query_control_api. That sends one fixed request and collects the
 * raw answer, which read_control_api_answer interprets.
 */
#include "mediamtx/control_api.hpp"

#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>

#include "common/errors.hpp"
#include "mediamtx/listener_owner.hpp"
#include "mediamtx/loopback_connection.hpp"
#include "settings/rules.hpp"

namespace xelvo {

namespace {

constexpr int kTimeoutMilliseconds = 2000;
// MediaMTX's answer for one path is a few kilobytes even with many readers listed; a
// peer that sends more is not MediaMTX (another local user may hold the port first), and
// the whole answer is held in memory.
constexpr std::size_t kMaxAnswerBytes = 1024 * 1024;

std::string request_text(std::string_view authorization) {
  return "GET /v3/paths/get/dozuzuz HTTP/1.1\r\n"
         "Host: 127.0.0.1\r\n"
         "Authorization: " +
         std::string(authorization) +
         "\r\n"
         "Connection: close\r\n"
         "\r\n";
}

// Reads until the peer closes, which works because the request says "Connection: close". The size
// is tested before appending, so exactly 1048576 bytes pass and one more is an error.
std::expected<std::string, std::string> receive_all(int fd) {
  std::string received;
  char buffer[4096];
  for (;;) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    if (n == 0) return received;
    if (received.size() + static_cast<std::size_t>(n) > kMaxAnswerBytes) {
      return std::unexpected("the answer is larger than " + std::to_string(kMaxAnswerBytes) +
                             " bytes");
    }
    received.append(buffer, static_cast<std::size_t>(n));
  }
}

}  // namespace

std::expected<MediaStatus, std::string> query_control_api(ProcessState& state, std::uint16_t port,
                                                          std::string_view authorization) {
  // The key is pasted into a header line as it is, so a line break in it would end that line and
  // start another.
  if (authorization.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected("MediaMTX API authorization contains invalid characters");
  }

  // The key goes only to our own child's socket, never to whoever listened there first.
  if (auto held = check_port_held_by_child(state, port); !held) {
    return std::unexpected("Could not connect to MediaMTX API: " + held.error());
  }
  auto socket_fd = connect_to_loopback(port, kTimeoutMilliseconds);
  if (!socket_fd) return std::unexpected("Could not connect to MediaMTX API: " + socket_fd.error());

  // Whole seconds only: 2000 gives 2, but 2500 would also give 2. The limit applies to each recv,
  // not to the exchange as a whole.
  const timeval timeout{kTimeoutMilliseconds / 1000, 0};
  if (::setsockopt(socket_fd->get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected("Could not configure MediaMTX API connection: " + last_os_error());
  }
  if (auto sent = send_all(socket_fd->get(), request_text(authorization)); !sent) {
    return std::unexpected("Could not query MediaMTX API: " + sent.error());
  }
  auto received = receive_all(socket_fd->get());
  if (!received)
    return std::unexpected("Could not read MediaMTX API response: " + received.error());
  return read_control_api_answer(*received);
}

std::expected<MediaStatus, std::string> media_status(ProcessState& state,
                                                     std::string_view authorization) {
  {
    auto process = state.process->lock();
    if (!process) return std::unexpected(kProcessStateUnavailable);
    // No child is a normal state, not an error.
    if (!process->value()) return MediaStatus{};
  }
  std::string port_text;
  {
    auto active = state.settings_in_force->lock();
    if (!active) return std::unexpected(kProcessStateUnavailable);
    if (!active->value()) return std::unexpected("MediaMTX control API port is unavailable");
    // Copied out so that the lock ends with this block, before the network exchange that may take
    // seconds.
    port_text = active->value()->controlApiPort;
  }
  auto port = parse_control_api_port(port_text);
  if (!port) return std::unexpected(port.error());
  return query_control_api(state, *port, authorization);
}

}  // namespace xelvo
