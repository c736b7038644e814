// The check that a port's listening socket is our child's, with listeners made by the test
// and by a process of another user id.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

#include "common/unique_fd.hpp"
#include "mediamtx/control_api.hpp"
#include "mediamtx/listener_owner.hpp"

namespace xelvo::testing {
namespace {

// A listening socket on `address` ("127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"), on
// `port` or (0) one the kernel picks; -1 on failure.
int listen_on(const std::string& address, std::uint16_t port, bool reuse_port = false) {
  const bool ipv6 = address.find(':') != std::string::npos;
  const int fd = ::socket(ipv6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  if (reuse_port) ::setsockopt(fd, SOL_SOCKET, SO_REUSEPORT, &on, sizeof on);
  sockaddr_storage storage{};
  socklen_t length = 0;
  if (ipv6) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
    in6->sin6_family = AF_INET6;
    in6->sin6_port = htons(port);
    ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    length = sizeof *in6;
  } else {
    auto* in = reinterpret_cast<sockaddr_in*>(&storage);
    in->sin_family = AF_INET;
    in->sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    length = sizeof *in;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

std::uint16_t port_of(int fd) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&storage), &length);
  return ntohs(storage.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                             : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
}

// A listener in a process of its own; as root (the tests' usual case) that process first
// becomes user and group 65534, another user of the computer, unless it shares the port
// (SO_REUSEPORT needs the same user id). When told to finish it reports whether a
// connection ever reached it.
class ForeignListener {
 public:
  ForeignListener(const std::string& address, std::uint16_t port, bool reuse_port) {
    int report[2];
    int finish[2];
    if (::pipe2(report, O_CLOEXEC) != 0 || ::pipe2(finish, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe");
    }
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(report[0]);
      ::close(finish[1]);
      if (!reuse_port && ::geteuid() == 0 &&
          (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0)) {
        ::_exit(2);
      }
      const int fd = listen_on(address, port, reuse_port);
      if (fd < 0) ::_exit(3);
      const std::uint16_t bound = port_of(fd);
      if (::write(report[1], &bound, sizeof bound) != sizeof bound) ::_exit(4);
      char byte;
      while (::read(finish[0], &byte, 1) < 0 && errno == EINTR) {
      }
      pollfd pending{fd, POLLIN, 0};
      const char reached = ::poll(&pending, 1, 0) == 1 ? 'y' : 'n';
      if (::write(report[1], &reached, 1) != 1) ::_exit(5);
      ::_exit(0);
    }
    ::close(report[1]);
    ::close(finish[0]);
    report_.reset(report[0]);
    finish_.reset(finish[1]);
    if (::read(report_.get(), &port_, sizeof port_) != sizeof port_) {
      throw std::runtime_error("the foreign listener did not start");
    }
  }
  ~ForeignListener() {
    finish_.reset();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  std::uint16_t port() const { return port_; }
  bool reached() {
    finish_.reset();
    char reached = '?';
    if (::read(report_.get(), &reached, 1) != 1) throw std::runtime_error("no report");
    return reached == 'y';
  }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
  UniqueFd report_;
  UniqueFd finish_;
};

ChildRecord child_with_pid(pid_t pid) {
  ChildRecord record;
  record.pid = pid;
  return record;
}

std::string not_held(std::uint16_t port) {
  return "port " + std::to_string(port) + " is not held by the MediaMTX process";
}

TEST(ListenerOwnerTest, EveryAddressThatReachesLoopbackIsFoundWithItsOwner) {
  for (const std::string address : {"127.0.0.1", "0.0.0.0", "::", "::ffff:127.0.0.1"}) {
    ForeignListener other(address, 0, false);
    EXPECT_TRUE(check_port_held_by(other.pid(), other.port())) << address;
    EXPECT_EQ(check_port_held_by(::getpid(), other.port()), std::unexpected(not_held(other.port())))
        << address;

    UniqueFd own(listen_on(address, 0));
    ASSERT_TRUE(own) << address;
    EXPECT_TRUE(check_port_held_by(::getpid(), port_of(own.get()))) << address;
    EXPECT_EQ(check_port_held_by(other.pid(), port_of(own.get())),
              std::unexpected(not_held(port_of(own.get()))))
        << address;
  }
}

TEST(ListenerOwnerTest, NoListenerOrAListenerBesideOursIsNotHeld) {
  std::uint16_t free_port;
  {
    UniqueFd probe(listen_on("127.0.0.1", 0));
    free_port = port_of(probe.get());
  }
  EXPECT_EQ(check_port_held_by(::getpid(), free_port), std::unexpected(not_held(free_port)));

  // A listener on another loopback address does not take our connections.
  UniqueFd elsewhere(listen_on("127.0.0.2", 0));
  ASSERT_TRUE(elsewhere);
  EXPECT_EQ(check_port_held_by(::getpid(), port_of(elsewhere.get())),
            std::unexpected(not_held(port_of(elsewhere.get()))));

  // Two sockets sharing the port: the kernel spreads connections over both, so ours alone
  // is not enough. Sharing needs the same user id, so this one stays ours.
  UniqueFd own(listen_on("127.0.0.1", 0, true));
  ASSERT_TRUE(own);
  {
    ForeignListener beside("127.0.0.1", port_of(own.get()), true);
    EXPECT_EQ(check_port_held_by(::getpid(), beside.port()),
              std::unexpected(not_held(beside.port())));
  }
  EXPECT_TRUE(check_port_held_by(::getpid(), port_of(own.get())));
}

TEST(ListenerOwnerTest, ControlApiSendsNothingToAnotherUsersListener) {
  ForeignListener other("127.0.0.1", 0, false);
  ProcessState state;
  state.process->lock()->value() = child_with_pid(::getpid());
  EXPECT_EQ(query_control_api(state, other.port(), "Basic d2ViOnJlYWQtc2VjcmV0"),
            std::unexpected("Could not connect to MediaMTX API: " + not_held(other.port())));
  EXPECT_FALSE(other.reached());
}

TEST(ListenerOwnerTest, ChildInTheSlotIsTheOwnerAsked) {
  ForeignListener other("127.0.0.1", 0, false);
  ProcessState state;
  EXPECT_EQ(check_port_held_by_child(state, other.port()), std::unexpected(not_held(other.port())));
  state.process->lock()->value() = child_with_pid(other.pid());
  EXPECT_TRUE(check_port_held_by_child(state, other.port()));
  // A reaped child holds nothing, whatever now runs under its process id.
  state.process->lock()->value()->wait_status = 0;
  EXPECT_EQ(check_port_held_by_child(state, other.port()), std::unexpected(not_held(other.port())));
}

}  // namespace
}  // namespace xelvo::testing
