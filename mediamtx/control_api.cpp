#include "mediamtx/control_api.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <memory>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "mediamtx/listener_owner.hpp"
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

// connect(2) on a non-blocking socket, then poll(2) for writability: the standard way to
// bound a TCP connect by time.
std::expected<void, std::string> connect_within(int fd, const addrinfo& address) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(last_os_error());
  if (::connect(fd, address.ai_addr, address.ai_addrlen) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(last_os_error());
    pollfd waiting{fd, POLLOUT, 0};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTimeoutMilliseconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(last_os_error());
      if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(last_os_error());
    }
    if (error != 0) return std::unexpected(os_error_text(error));
  }
  if (::fcntl(fd, F_SETFL, flags) < 0) return std::unexpected(last_os_error());
  return {};
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL: a peer that already closed must not raise SIGPIPE in the panel.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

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
  if (authorization.find_first_of("\r\n") != std::string_view::npos) {
    return std::unexpected("MediaMTX API authorization contains invalid characters");
  }

  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const std::string service = std::to_string(port);
  if (const int error = ::getaddrinfo("127.0.0.1", service.c_str(), &hints, &found); error != 0) {
    const std::string cause = error == EAI_SYSTEM ? last_os_error() : ::gai_strerror(error);
    return std::unexpected("Could not resolve MediaMTX API address: " + cause);
  }
  if (found == nullptr) return std::unexpected("MediaMTX API address did not resolve");
  const std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(found, &::freeaddrinfo);
  const addrinfo& address = *found;
  // The key goes only to our own child's socket, never to whoever listened there first.
  if (auto held = check_port_held_by_child(state, port); !held) {
    return std::unexpected("Could not connect to MediaMTX API: " + held.error());
  }
  UniqueFd socket_fd(
      ::socket(address.ai_family, address.ai_socktype | SOCK_CLOEXEC, address.ai_protocol));
  const int socket_error = errno;
  std::expected<void, std::string> connected =
      socket_fd ? connect_within(socket_fd.get(), address)
                : std::expected<void, std::string>(std::unexpect, os_error_text(socket_error));
  if (!connected) return std::unexpected("Could not connect to MediaMTX API: " + connected.error());

  const timeval timeout{kTimeoutMilliseconds / 1000, 0};
  if (::setsockopt(socket_fd.get(), SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout) != 0) {
    return std::unexpected("Could not configure MediaMTX API connection: " + last_os_error());
  }
  if (auto sent = send_all(socket_fd.get(), request_text(authorization)); !sent) {
    return std::unexpected("Could not query MediaMTX API: " + sent.error());
  }
  auto received = receive_all(socket_fd.get());
  if (!received)
    return std::unexpected("Could not read MediaMTX API response: " + received.error());
  return read_control_api_answer(*received);
}

std::expected<MediaStatus, std::string> media_status(ProcessState& state,
                                                     std::string_view authorization) {
  {
    auto process = state.process->lock();
    if (!process) return std::unexpected(kProcessStateUnavailable);
    if (!process->value()) return MediaStatus{};
  }
  std::string port_text;
  {
    auto active = state.settings_in_force->lock();
    if (!active) return std::unexpected(kProcessStateUnavailable);
    if (!active->value()) return std::unexpected("MediaMTX control API port is unavailable");
    port_text = active->value()->controlApiPort;
  }
  auto port = parse_control_api_port(port_text);
  if (!port) return std::unexpected(port.error());
  return query_control_api(state, *port, authorization);
}

}  // namespace xelvo
