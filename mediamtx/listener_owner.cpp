#include "mediamtx/listener_owner.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <set>
#include <string_view>
#include <vector>

#include "common/errors.hpp"

namespace xelvo {

namespace {

// The kernel's state number for a listening socket in /proc/net/tcp (TCP_LISTEN).
constexpr unsigned kTcpListen = 0x0A;

struct Listener {
  std::array<unsigned char, 16> address{};  // network byte order; IPv4 in the first four
  bool ipv6 = false;
  std::uint16_t port = 0;
  unsigned long inode = 0;
};

std::string not_held(std::uint16_t port) {
  return "port " + std::to_string(port) + " is not held by the MediaMTX process";
}

// A hexadecimal address of /proc/net/tcp or tcp6: 32-bit words, each printed in the host's
// byte order, so that copying the parsed words into memory gives the network bytes back.
bool parse_address(std::string_view hex, Listener& listener) {
  const std::size_t words = hex.size() / 8;
  if (hex.size() % 8 != 0 || (words != 1 && words != 4)) return false;
  for (std::size_t i = 0; i < words; ++i) {
    std::uint32_t word = 0;
    for (char c : hex.substr(i * 8, 8)) {
      const int digit = c >= '0' && c <= '9'   ? c - '0'
                        : c >= 'A' && c <= 'F' ? c - 'A' + 10
                        : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                               : -1;
      if (digit < 0) return false;
      word = word << 4 | static_cast<std::uint32_t>(digit);
    }
    std::memcpy(listener.address.data() + i * 4, &word, 4);
  }
  listener.ipv6 = words == 4;
  return true;
}

// The listening sockets of one table ("/proc/net/tcp" or "/proc/net/tcp6"); a missing
// tcp6 table (IPv6 switched off) is an empty one.
std::expected<std::vector<Listener>, std::string> listeners_in(const char* table) {
  std::ifstream file(table);
  if (!file) {
    if (errno == ENOENT) return std::vector<Listener>{};
    return std::unexpected("could not read " + std::string(table) + ": " + last_os_error());
  }
  std::vector<Listener> found;
  std::string line;
  std::getline(file, line);  // column titles
  while (std::getline(file, line)) {
    // "  sl  local_address rem_address   st tx_queue:rx_queue tr:tm->when retrnsmt   uid
    //  timeout inode ..."
    char local[64];
    unsigned port = 0;
    unsigned state = 0;
    unsigned long inode = 0;
    if (std::sscanf(line.c_str(),
                    " %*d: %40[0-9A-Fa-f]:%x %*40[0-9A-Fa-f]:%*x %x %*x:%*x %*x:%*x "
                    "%*x %*u %*u %lu",
                    local, &port, &state, &inode) != 4) {
      continue;
    }
    Listener listener;
    if (state != kTcpListen || !parse_address(local, listener)) continue;
    listener.port = static_cast<std::uint16_t>(port);
    listener.inode = inode;
    found.push_back(listener);
  }
  return found;
}

// Whether a connection to 127.0.0.1 can land on a socket bound to this address.
bool reaches_loopback(const Listener& listener) {
  static constexpr std::array<unsigned char, 4> kLoopback{127, 0, 0, 1};
  static constexpr std::array<unsigned char, 4> kAny{0, 0, 0, 0};
  const auto v4_is = [](const unsigned char* bytes, const std::array<unsigned char, 4>& want) {
    return std::memcmp(bytes, want.data(), 4) == 0;
  };
  if (!listener.ipv6) {
    return v4_is(listener.address.data(), kLoopback) || v4_is(listener.address.data(), kAny);
  }
  static constexpr std::array<unsigned char, 16> kAny6{};
  static constexpr std::array<unsigned char, 12> kMappedPrefix{0, 0, 0, 0, 0,    0,
                                                               0, 0, 0, 0, 0xff, 0xff};
  if (listener.address == kAny6) return true;  // unless IPV6_V6ONLY, which we cannot see
  return std::memcmp(listener.address.data(), kMappedPrefix.data(), 12) == 0 &&
         (v4_is(listener.address.data() + 12, kLoopback) ||
          v4_is(listener.address.data() + 12, kAny));
}

// The socket inodes among the open descriptors of `pid` ("socket:[<inode>]" links).
std::set<unsigned long> socket_inodes_of(pid_t pid) {
  std::set<unsigned long> inodes;
  const std::string directory = "/proc/" + std::to_string(pid) + "/fd";
  DIR* listing = ::opendir(directory.c_str());
  if (listing == nullptr) return inodes;
  while (const dirent* entry = ::readdir(listing)) {
    if (entry->d_name[0] == '.') continue;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(listing), entry->d_name, target, sizeof target - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long inode = 0;
    if (std::sscanf(target, "socket:[%lu]", &inode) == 1) inodes.insert(inode);
  }
  ::closedir(listing);
  return inodes;
}

}  // namespace

std::expected<void, std::string> check_port_held_by(pid_t pid, std::uint16_t port) {
  std::vector<Listener> candidates;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    auto listeners = listeners_in(table);
    if (!listeners) return std::unexpected(listeners.error());
    for (const Listener& listener : *listeners) {
      if (listener.port == port && reaches_loopback(listener)) candidates.push_back(listener);
    }
  }
  if (candidates.empty() || pid <= 0) return std::unexpected(not_held(port));
  const std::set<unsigned long> held = socket_inodes_of(pid);
  for (const Listener& listener : candidates) {
    if (!held.contains(listener.inode)) return std::unexpected(not_held(port));
  }
  return {};
}

std::expected<void, std::string> check_port_held_by_child(ProcessState& state, std::uint16_t port) {
  auto process = state.process->lock();
  if (!process) return std::unexpected(kProcessStateUnavailable);
  const std::optional<ChildRecord>& child = process->value();
  if (!child || child->wait_status) return std::unexpected(not_held(port));
  return check_port_held_by(child->pid, port);
}

}  // namespace xelvo
