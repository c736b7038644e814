// connection_ip in network namespaces that the test builds: a veth pair with a default
// route, without one, and with two interfaces where the route picks the second.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "mediamtx/connection_address.hpp"

namespace xelvo::testing {
namespace {

// Runs a command line through the shell; true when it exited with status 0.
bool shell(const std::string& command) {
  return std::system((command + " >/dev/null 2>&1").c_str()) == 0;
}

std::string shell_output(const std::string& command) {
  std::string text;
  if (FILE* pipe = ::popen(command.c_str(), "r")) {
    char buffer[256];
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr) text += buffer;
    ::pclose(pipe);
  }
  return text;
}

// Two namespaces of this test process, "host" and "gateway", joined by veth pairs; IPv6
// is off in both so that no neighbour discovery traffic blurs the packet counters.
class TestNetwork {
 public:
  TestNetwork() {
    const std::string prefix = "xelvo-ip-" + std::to_string(::getpid());
    host_ = prefix + "-host";
    gateway_ = prefix + "-gw";
    ready_ = shell("ip netns add " + host_) && shell("ip netns add " + gateway_);
    for (const std::string& ns : {host_, gateway_}) {
      ready_ = ready_ && in(ns,
                            "sh -c 'echo 1 > /proc/sys/net/ipv6/conf/all/disable_ipv6 && "
                            "echo 1 > /proc/sys/net/ipv6/conf/default/disable_ipv6'");
    }
  }
  ~TestNetwork() {
    shell("ip netns del " + host_);
    shell("ip netns del " + gateway_);
  }

  bool ready() const { return ready_; }
  const std::string& host() const { return host_; }

  // A link from the host namespace (address .2) to the gateway namespace (address .1).
  bool add_link(const std::string& name, const std::string& subnet) {
    return shell("ip -n " + host_ + " link add " + name + " type veth peer name " + name +
                 "-gw netns " + gateway_) &&
           shell("ip -n " + host_ + " addr add " + subnet + ".2/24 dev " + name) &&
           shell("ip -n " + gateway_ + " addr add " + subnet + ".1/24 dev " + name + "-gw") &&
           shell("ip -n " + host_ + " link set " + name + " up") &&
           shell("ip -n " + gateway_ + " link set " + name + "-gw up");
  }
  bool route(const std::string& arguments) {
    return shell("ip -n " + host_ + " route " + arguments);
  }

  long transmitted(const std::string& device) {
    return std::atol(shell_output("ip netns exec " + host_ + " cat /sys/class/net/" + device +
                                  "/statistics/tx_packets")
                         .c_str());
  }

  // connection_ip as seen from the host namespace: setns moves only the calling thread.
  std::string connection_ip_inside() {
    std::string answer;
    std::thread([&] {
      const int fd = ::open(("/run/netns/" + host_).c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::setns(fd, CLONE_NEWNET) != 0) {
        answer = "setns failed";
      } else {
        answer = connection_ip();
      }
      if (fd >= 0) ::close(fd);
    }).join();
    return answer;
  }

 private:
  bool in(const std::string& ns, const std::string& command) {
    return shell("ip netns exec " + ns + " " + command);
  }

  std::string host_;
  std::string gateway_;
  bool ready_ = false;
};

TEST(ConnectionAddressTest, AnswerIsAnIpv4AddressHereToo) {
  in_addr parsed;
  EXPECT_EQ(::inet_pton(AF_INET, connection_ip().c_str(), &parsed), 1);
}

TEST(ConnectionAddressTest, RoutedInterfaceAddressOrLoopbackWithoutRoute) {
  TestNetwork network;
  if (!network.ready()) {
    GTEST_SKIP() << "network namespaces are not permitted here (needs root and iproute2's "
                    "`ip netns`); connection_ip is not tested in namespaces";
  }
  ASSERT_TRUE(network.add_link("first", "10.213.77"));
  EXPECT_EQ(network.connection_ip_inside(), "127.0.0.1");

  ASSERT_TRUE(network.route("add default via 10.213.77.1"));
  const long sent_before = network.transmitted("first");
  EXPECT_EQ(network.connection_ip_inside(), "10.213.77.2");
  EXPECT_EQ(network.transmitted("first"), sent_before);

  // The route decides, not the order of the interfaces.
  ASSERT_TRUE(network.add_link("second", "10.213.78"));
  ASSERT_TRUE(network.route("replace default via 10.213.78.1"));
  EXPECT_EQ(network.connection_ip_inside(), "10.213.78.2");

  ASSERT_TRUE(network.route("del default"));
  EXPECT_EQ(network.connection_ip_inside(), "127.0.0.1");
}

}  // namespace
}  // namespace xelvo::testing
