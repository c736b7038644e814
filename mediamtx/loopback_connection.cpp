/*
 * Opens an IPv4 stream socket to the loopback address and writes requests to it, reporting
 * failures as the system's error text. The connect runs in non-blocking mode so that it can be
 * given a deadline, after which the socket's earlier flags are put back. Sending therefore works
 * on a blocking descriptor and repeats until the whole text is handed to the kernel.
 */
#include "mediamtx/loopback_connection.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "common/errors.hpp"

namespace xelvo {

namespace {

// connect(2) on a non-blocking socket, then poll(2) for writability: the standard way to
// bound a TCP connect by time.
std::expected<void, std::string> connect_within(int fd, const sockaddr_in& address,
                                                int timeout_milliseconds) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return std::unexpected(last_os_error());
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
    // EINPROGRESS only means the handshake is under way; other errors are final. A connect that
    // succeeds at once skips the wait.
    if (errno != EINPROGRESS) return std::unexpected(last_os_error());
    pollfd waiting{fd, POLLOUT, 0};
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_milliseconds);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      // The time left is computed anew on each pass, so interrupting signals cannot stretch the
      // limit. It is held at zero or above because poll takes a negative timeout as no limit.
      const int ready = ::poll(&waiting, 1, static_cast<int>(std::max<long>(left.count(), 0)));
      if (ready < 0 && errno == EINTR) continue;
      if (ready < 0) return std::unexpected(last_os_error());
      if (ready == 0) return std::unexpected(os_error_text(ETIMEDOUT));
      break;
    }
    int error = 0;
    socklen_t length = sizeof error;
    // Writability also follows a failed connect, so the real outcome, such as a refusal, has to be
    // read from SO_ERROR.
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
      return std::unexpected(last_os_error());
    }
    if (error != 0) return std::unexpected(os_error_text(error));
  }
  // Without this the caller would get a non-blocking socket, and send_all would fail with EAGAIN
  // once the send buffer is full.
  if (::fcntl(fd, F_SETFL, flags) < 0) return std::unexpected(last_os_error());
  return {};
}

}  // namespace

std::expected<UniqueFd, std::string> connect_to_loopback(std::uint16_t port,
                                                         int timeout_milliseconds) {
  UniqueFd socket_fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!socket_fd) return std::unexpected(last_os_error());
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (auto connected = connect_within(socket_fd.get(), address, timeout_milliseconds); !connected) {
    return std::unexpected(std::move(connected.error()));
  }
  return socket_fd;
}

std::expected<void, std::string> send_all(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(last_os_error());
    // send may accept only part of the bytes, so the loop goes on with the remainder.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

}  // namespace xelvo
