/*
 * Asks the kernel which local IPv4 address it would use to reach a public one, by connecting a
 * datagram socket and reading back the socket's own address. A failure at any step gives the
 * loopback address instead of an error, so callers always get a usable text.
 */
#include "mediamtx/connection_address.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "common/unique_fd.hpp"

namespace xelvo {

namespace {

constexpr const char* kFallback = "127.0.0.1";
// Any stable public address serves: connecting a datagram socket only asks the kernel
// for the route, and no packet is ever sent to it.
constexpr const char* kProbeAddress = "8.8.8.8";
constexpr std::uint16_t kProbePort = 80;

sockaddr_in literal_address(const char* text, std::uint16_t port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(port);
  ::inet_pton(AF_INET, text, &address.sin_addr);
  return address;
}

}  // namespace

std::string connection_ip() {
  UniqueFd fd(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0));
  if (!fd) return kFallback;
  // Address and port zero leave both choices to the kernel.
  const sockaddr_in any = literal_address("0.0.0.0", 0);
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any) != 0) return kFallback;

  const sockaddr_in probe = literal_address(kProbeAddress, kProbePort);
  int connected;
  do {
    connected = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&probe), sizeof probe);
  } while (connected != 0 && errno == EINTR);
  if (connected != 0) return kFallback;

  sockaddr_in local{};
  socklen_t length = sizeof local;
  if (::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&local), &length) != 0) return kFallback;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text) == nullptr) return kFallback;
  return text;
}

}  // namespace xelvo
