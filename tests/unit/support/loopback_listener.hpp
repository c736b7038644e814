// A listening TCP socket on 127.0.0.1 at a port the kernel picks, for the fake HTTP servers
// that a client under test connects to: it takes one connection and reads its request head,
// and the server it stands in for decides what to answer.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>

#include "common/unique_fd.hpp"

namespace xelvo::testing {

// One client's connection and what it sent up to the end of its request head.
struct AcceptedRequest {
  UniqueFd connection;   // not valid when nobody connected in time
  std::string received;  // the head and what came with it, or all there was before a close

  bool head_complete() const { return received.find("\r\n\r\n") != std::string::npos; }
};

class LoopbackListener {
 public:
  LoopbackListener() {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
  }

  std::uint16_t port() const { return port_; }

  // Whether a client has connected and not been accepted yet.
  bool connection_waiting() const {
    pollfd waiting{listener_.get(), POLLIN, 0};
    return ::poll(&waiting, 1, 0) == 1;
  }

  // The first client to connect within `wait` and its request head; a client that closes
  // before the head ends leaves it incomplete.
  AcceptedRequest accept_request(std::chrono::milliseconds wait) const {
    AcceptedRequest request;
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, static_cast<int>(wait.count())) != 1) return request;
    request.connection.reset(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    char buffer[1024];
    while (!request.head_complete()) {
      const ssize_t n = ::recv(request.connection.get(), buffer, sizeof buffer, 0);
      if (n <= 0) break;
      request.received.append(buffer, static_cast<std::size_t>(n));
    }
    return request;
  }

 private:
  UniqueFd listener_;
  std::uint16_t port_ = 0;
};

}  // namespace xelvo::testing
