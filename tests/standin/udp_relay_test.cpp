#include "standin/udp_relay.hpp"

#include <arpa/inet.h>
#include <glib.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "common/unique_fd.hpp"
#include "standin/stun_binding.hpp"

namespace standin {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Longest wait for a datagram that must come; a bound for a loaded machine, not a measure.
constexpr int kArrivalWaitMs = 20000;

// High byte first, the network order STUN uses: 0x0101 becomes 01 01, and 48 becomes 00 30.
void put16(Bytes& bytes, std::size_t value) {
  bytes.push_back(static_cast<std::uint8_t>(value >> 8));
  bytes.push_back(static_cast<std::uint8_t>(value));
}

// The length field holds the size without padding: a USERNAME of 9 bytes says 9 but takes 4 + 9 +
// 3 = 16 bytes. Padding by the size of the whole message works because the header is 20 bytes, so
// each attribute starts on a multiple of 4.
void put_attribute(Bytes& bytes, std::uint16_t type, const Bytes& value) {
  put16(bytes, type);
  put16(bytes, value.size());
  bytes.insert(bytes.end(), value.begin(), value.end());
  while (bytes.size() % 4 != 0) bytes.push_back(0);
}

// A binding request as an ICE client sends it: USERNAME, PRIORITY, MESSAGE-INTEGRITY under
// `password`, FINGERPRINT (its value is not checked by the relay).
Bytes binding_request(const std::string& username, const std::string& password,
                      std::uint16_t type = 0x0001) {
  Bytes bytes;
  put16(bytes, type);
  // The length is not known yet; it is filled in twice below, once for the signature and once for
  // the finished message.
  put16(bytes, 0);
  for (std::uint8_t b : {0x21, 0x12, 0xA4, 0x42}) bytes.push_back(b);
  for (int i = 0; i < 12; ++i) bytes.push_back(static_cast<std::uint8_t>(i * 7 + 1));
  put_attribute(bytes, 0x0006, Bytes(username.begin(), username.end()));
  put_attribute(bytes, 0x0024, {0x6e, 0x00, 0x1e, 0xff});
  // STUN signs the message with a length that already counts MESSAGE-INTEGRITY (4 bytes of header,
  // 20 of SHA-1) but nothing after it. For "srv1:cli1" there are 44 bytes so far, so the length
  // signed is 44 - 20 + 24 = 48. With any other value here the signature would not match.
  const std::size_t with_integrity = bytes.size() - 20 + 24;
  bytes[2] = static_cast<std::uint8_t>(with_integrity >> 8);
  bytes[3] = static_cast<std::uint8_t>(with_integrity);
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(password.data()),
                           password.size());
  g_hmac_update(hmac, bytes.data(), static_cast<gssize>(bytes.size()));
  Bytes digest(20);
  gsize size = digest.size();
  g_hmac_get_digest(hmac, digest.data(), &size);
  g_hmac_unref(hmac);
  put_attribute(bytes, 0x0008, digest);
  put_attribute(bytes, 0x8028, {1, 2, 3, 4});
  // The length sent also counts FINGERPRINT, 8 bytes more: 56 in the example above. Whoever checks
  // the signature has to put the 48 back first.
  const std::size_t length = bytes.size() - 20;
  bytes[2] = static_cast<std::uint8_t>(length >> 8);
  bytes[3] = static_cast<std::uint8_t>(length);
  return bytes;
}

TEST(StunBindingTest, ReadsTheUsernameAndChecksTheSignature) {
  const Bytes request = binding_request("srv1:cli1", "server-password-22chars");
  const auto read = read_stun_binding_request(request);
  ASSERT_TRUE(read);
  EXPECT_EQ(read->username, "srv1:cli1");
  EXPECT_EQ(receiver_ufrag(*read), "srv1");
  EXPECT_TRUE(signed_with(*read, request, "server-password-22chars"));
  EXPECT_FALSE(signed_with(*read, request, "another-password"));
  Bytes altered = request;
  // The header takes 20 bytes and the attribute's own header 4, so the value starts at 24 and this
  // is its fifth byte, the colon. The packet stays well formed and still reads; the signature
  // check alone has to notice the change.
  altered[24 + 4] ^= 1;  // a byte of the USERNAME
  const auto read_altered = read_stun_binding_request(altered);
  ASSERT_TRUE(read_altered);
  EXPECT_FALSE(signed_with(*read_altered, altered, "server-password-22chars"));
}

TEST(StunBindingTest, AnythingButASignedBindingRequestWithAUsernameIsNone) {
  const Bytes good = binding_request("srv1:cli1", "pw");
  // Copies the good request and changes one byte, so that a refusal can have no other cause.
  const auto with = [&good](std::size_t at, std::uint8_t value) {
    Bytes bytes = good;
    bytes[at] = value;
    return bytes;
  };
  Bytes no_integrity;
  put16(no_integrity, 1);
  put16(no_integrity, 8);
  for (std::uint8_t b : {0x21, 0x12, 0xA4, 0x42}) no_integrity.push_back(b);
  // Zeros stand for the transaction id. The length of 8 written above is right for the one
  // attribute (4 + 3 + 1 of padding), so the missing signature is the one thing wrong.
  no_integrity.resize(20, 0);
  put_attribute(no_integrity, 0x0006, {'a', ':', 'b'});
  // Cuts off the last 4 bytes while the header keeps the old length.
  const Bytes truncated(good.begin(), good.end() - 4);
  Bytes overrun = good;
  // This is the high byte of the length: 9 becomes 0x7f09, or 32521, far more than the datagram
  // holds.
  overrun[22] = 0x7f;  // the USERNAME's length, past the end
  Bytes rtp(100, 0);
  rtp[0] = 0x80;
  rtp[1] = 96;
  // The last two cases sit on either side of the username limit: ":cli1" is 5 characters, so limit
  // - 5 of 'u' gives exactly the limit and limit - 4 gives one more.
  const struct Case {
    const char* what;
    Bytes packet;
    bool read;
  } cases[] = {
      {"a signed binding request", good, true},
      {"a binding response", binding_request("srv1:cli1", "pw", 0x0101), false},
      {"no magic cookie", with(4, 0), false},
      {"a length other than the datagram's", with(3, static_cast<std::uint8_t>(good[3] + 4)),
       false},
      {"a datagram cut short", truncated, false},
      {"an attribute running past the end", overrun, false},
      {"no MESSAGE-INTEGRITY", no_integrity, false},
      {"RTP", rtp, false},
      {"a header alone", Bytes(good.begin(), good.begin() + 19), false},
      {"the longest username",
       binding_request(std::string(kMaxStunUsername - 5, 'u') + ":cli1", "pw"), true},
      {"a username over the limit",
       binding_request(std::string(kMaxStunUsername - 4, 'u') + ":cli1", "pw"), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(read_stun_binding_request(c.packet).has_value(), c.read) << c.what;
  }
}

// Port 0 asks the kernel for a free port when the address is bound.
sockaddr_in loopback(unsigned port) {
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  return address;
}

// A UDP socket on 127.0.0.1 of the test: a client or an agent.
class Peer {
 public:
  Peer() : fd_(socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0)) {
    const sockaddr_in any = loopback(0);
    EXPECT_EQ(bind(fd_.get(), reinterpret_cast<const sockaddr*>(&any), sizeof any), 0);
    // Asks for room for 1 MiB of queued datagrams, since a test reads them some time after they
    // arrive. The kernel may grant less.
    const int size = 1 << 20;
    setsockopt(fd_.get(), SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  }

  // Asks the socket itself, as the kernel chose the number at bind.
  unsigned port() const {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  }

  void send_to(unsigned port, const Bytes& bytes) const {
    const sockaddr_in to = loopback(port);
    ASSERT_EQ(sendto(fd_.get(), bytes.data(), bytes.size(), 0,
                     reinterpret_cast<const sockaddr*>(&to), sizeof to),
              static_cast<ssize_t>(bytes.size()));
  }

  struct Received {
    Bytes bytes;
    // Shows which of the relay's sockets sent the datagram: the media port towards a client, the
    // mapping's own port towards an agent.
    unsigned from_port = 0;
  };

  // The next datagram, waited for.
  std::optional<Received> receive() const {
    pollfd ready{fd_.get(), POLLIN, 0};
    if (poll(&ready, 1, kArrivalWaitMs) != 1) return std::nullopt;
    return take();
  }

  // A datagram already queued, without waiting.
  std::optional<Received> take() const {
    Received received;
    // Larger than any UDP payload over IPv4 (65507 bytes), so nothing is cut off unseen; the
    // buffer is then shrunk to what came. An empty datagram gives empty bytes, not nullopt.
    received.bytes.resize(70000);
    sockaddr_in from{};
    socklen_t size = sizeof from;
    const ssize_t got = recvfrom(fd_.get(), received.bytes.data(), received.bytes.size(),
                                 MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &size);
    if (got < 0) return std::nullopt;
    received.bytes.resize(static_cast<std::size_t>(got));
    received.from_port = ntohs(from.sin_port);
    return received;
  }

 private:
  xelvo::UniqueFd fd_;
};

// `size` must be at least 1, because the first byte is overwritten.
Bytes media(std::size_t size, std::uint8_t fill = 0x5a) {
  Bytes bytes(size, fill);
  bytes[0] = 0x80;  // RTP version 2: not STUN
  return bytes;
}

class UdpRelayTest : public ::testing::Test {
 protected:
  void open(UdpRelay::Limits limits = {}) {
    // Port 0 lets tests run side by side; relay_->port() tells the real one. The third field is
    // the text that error messages show.
    auto opened = UdpRelay::open(ListenAddress{"127.0.0.1", 0, "127.0.0.1:0"}, limits);
    ASSERT_TRUE(opened) << opened.error();
    relay_ = std::move(*opened);
  }

  // Waits until the relay has dealt with `packets` more first packets or forwarded ones;
  // whatever it forwarded is then queued at the receiver.
  void wait_handled(std::uint64_t handled) {
    const gint64 deadline = g_get_monotonic_time() + kArrivalWaitMs * G_TIME_SPAN_MILLISECOND;
    while (g_get_monotonic_time() < deadline) {
      const auto counts = relay_->counts();
      // Compares running totals, so a caller passes the total from before plus the number it sent.
      // Refused and oversized datagrams count too, which lets a test wait for a drop.
      if (counts.to_agents + counts.to_clients + counts.refused + counts.oversized >= handled) {
        return;
      }
      g_usleep(1000);
    }
    FAIL() << "the relay did not handle " << handled << " datagrams";
  }

  // Must add up the same four counters as wait_handled, or the `before + 1` in reaches would never
  // fit.
  std::uint64_t handled() {
    const auto counts = relay_->counts();
    return counts.to_agents + counts.to_clients + counts.refused + counts.oversized;
  }

  // Sends `bytes` from `client` and says whether `agent` got them, unchanged.
  bool reaches(const Peer& client, const Peer& agent, const Bytes& bytes) {
    // Read before sending: the relay may count the datagram at once, and a total read later would
    // make the wait expect one more that never comes.
    const auto before = handled();
    client.send_to(relay_->port(), bytes);
    wait_handled(before + 1);
    // The counter has moved, so a forwarded datagram is already queued, and a dropped one costs no
    // 20 second wait. It takes the oldest datagram in the queue, so `agent` must have been emptied
    // before.
    const auto got = agent.take();
    if (got) {
      EXPECT_EQ(got->bytes, bytes);
    }
    return got.has_value();
  }

  std::unique_ptr<UdpRelay> relay_;
};

TEST_F(UdpRelayTest, ASignedFirstRequestMapsItsAddressAndBytesGoBothWaysUnchanged) {
  open();
  Peer agent, client, other_client;
  ASSERT_TRUE(relay_->add_session("srv1", "password-of-srv1", agent.port()));
  const Bytes request = binding_request("srv1:cli1", "password-of-srv1");
  // Sent by hand and not through reaches, because the test needs the port the agent sees as the
  // sender.
  client.send_to(relay_->port(), request);
  const auto at_agent = agent.receive();
  ASSERT_TRUE(at_agent);
  EXPECT_EQ(at_agent->bytes, request);

  // The agent answers whom it saw; the client hears it from the media port.
  const Bytes answer = media(1200, 0x11);
  // The answer goes to the mapping's port, not to the media port; that port is what tells the
  // relay which client is meant.
  agent.send_to(at_agent->from_port, answer);
  const auto at_client = client.receive();
  ASSERT_TRUE(at_client);
  EXPECT_EQ(at_client->bytes, answer);
  EXPECT_EQ(at_client->from_port, relay_->port());

  // From now on the address alone routes: media, DTLS.
  EXPECT_TRUE(reaches(client, agent, media(1000)));
  // Another address must sign a request of its own first.
  EXPECT_FALSE(reaches(other_client, agent, media(1000)));
  // One mapping for the client that signed; the one refusal is the other client's media.
  const auto counts = relay_->counts();
  EXPECT_EQ(counts.mappings, 1u);
  EXPECT_EQ(counts.refused, 1u);
}

TEST_F(UdpRelayTest, FirstPacketsOfUnknownSessionsOrWithoutTheRightSignatureAreDropped) {
  open();
  Peer agent;
  ASSERT_TRUE(relay_->add_session("srv1", "password-of-srv1", agent.port()));
  const struct Case {
    // The first and last cases are not signed requests for this purpose, the second carries the
    // password of srv1 but names srv2, and the third names srv1 with the wrong password.
    const char* what;
    Bytes packet;
  } cases[] = {
      {"media from an unknown address", media(500)},
      {"a request for another session", binding_request("srv2:cli1", "password-of-srv1")},
      {"a request signed with another password", binding_request("srv1:cli1", "guessed")},
      {"a binding response", binding_request("srv1:cli1", "password-of-srv1", 0x0101)},
  };
  for (const auto& c : cases) {
    // A new socket for each case, with an address the relay has not mapped.
    Peer client;
    EXPECT_FALSE(reaches(client, agent, c.packet)) << c.what;
  }
  EXPECT_EQ(relay_->counts().mappings, 0u);
}

TEST_F(UdpRelayTest, ADatagramOverTheLimitIsDroppedAndOneAtItPasses) {
  open();
  Peer agent, client;
  ASSERT_TRUE(relay_->add_session("srv1", "pw-srv1", agent.port()));
  // The address is mapped first, so that size alone decides the two sends below.
  ASSERT_TRUE(reaches(client, agent, binding_request("srv1:c", "pw-srv1")));
  EXPECT_TRUE(reaches(client, agent, media(kMaxRelayedDatagram)));
  EXPECT_FALSE(reaches(client, agent, media(kMaxRelayedDatagram + 1)));
  EXPECT_EQ(relay_->counts().oversized, 1u);
}

TEST_F(UdpRelayTest, ASessionMapsNoMoreClientAddressesThanItsLimit) {
  open();
  Peer agent;
  ASSERT_TRUE(relay_->add_session("srv1", "pw-srv1", agent.port()));
  // The sockets stay open together, so each has a port of its own and counts as another address.
  // Client number kMaxMappingsPerSession, counted from 0, is the first one refused.
  std::vector<Peer> clients(kMaxMappingsPerSession + 1);
  for (std::size_t i = 0; i < clients.size(); ++i) {
    EXPECT_EQ(reaches(clients[i], agent, binding_request("srv1:c", "pw-srv1")),
              i < kMaxMappingsPerSession)
        << "client " << i;
  }
  EXPECT_EQ(relay_->counts().mappings, kMaxMappingsPerSession);
}

TEST_F(UdpRelayTest, TheRelayMapsNoMoreClientAddressesThanItsLimit) {
  UdpRelay::Limits limits;
  // Two clients of srva and one of srvb fill the three places. The fourth is refused although srvb
  // has just one mapping, so it is the limit of the whole relay that holds.
  limits.max_mappings = 3;
  open(limits);
  Peer agent_a, agent_b;
  ASSERT_TRUE(relay_->add_session("srva", "pw-a", agent_a.port()));
  ASSERT_TRUE(relay_->add_session("srvb", "pw-b", agent_b.port()));
  Peer a1, a2, b1, b2;
  EXPECT_TRUE(reaches(a1, agent_a, binding_request("srva:c", "pw-a")));
  EXPECT_TRUE(reaches(a2, agent_a, binding_request("srva:c", "pw-a")));
  EXPECT_TRUE(reaches(b1, agent_b, binding_request("srvb:c", "pw-b")));
  EXPECT_FALSE(reaches(b2, agent_b, binding_request("srvb:c", "pw-b")));
  // An ended session gives its mappings back.
  relay_->remove_session("srva");
  // Passes the present time without adding to it, so the place for b2 comes from the ended session
  // and not from a mapping grown old.
  relay_->drop_idle(g_get_monotonic_time());
  EXPECT_TRUE(reaches(b2, agent_b, binding_request("srvb:c", "pw-b")));
}

TEST_F(UdpRelayTest, AMappingIdleOverItsTimeIsDroppedAndOneIdleUpToItKept) {
  open();
  Peer agent, client;
  ASSERT_TRUE(relay_->add_session("srv1", "pw-srv1", agent.port()));
  // The relay stamps the packet after this moment, so it is idle at most the limit then.
  const gint64 before_packet = g_get_monotonic_time();
  ASSERT_TRUE(reaches(client, agent, binding_request("srv1:c", "pw-srv1")));
  // If the relay stamped the packet 5 microseconds after before_packet, the mapping is idle for
  // the limit minus 5 here; even with no gap it is exactly at the limit, which is still kept.
  relay_->drop_idle(before_packet + kRelayMappingIdleUs);
  EXPECT_TRUE(reaches(client, agent, media(300)));
  // The last packet was stamped before this call, so the mapping is now idle for at least the
  // limit plus 1.
  relay_->drop_idle(g_get_monotonic_time() + kRelayMappingIdleUs + 1);
  EXPECT_EQ(relay_->counts().mappings, 0u);
  EXPECT_FALSE(reaches(client, agent, media(300)));
  // A new signed request maps it again.
  EXPECT_TRUE(reaches(client, agent, binding_request("srv1:c", "pw-srv1")));
}

TEST_F(UdpRelayTest, AMappingEndsWithItsSessionInBothDirections) {
  open();
  Peer agent, client;
  ASSERT_TRUE(relay_->add_session("srv1", "pw-srv1", agent.port()));
  client.send_to(relay_->port(), binding_request("srv1:c", "pw-srv1"));
  const auto at_agent = agent.receive();
  ASSERT_TRUE(at_agent);
  relay_->remove_session("srv1");
  EXPECT_FALSE(reaches(client, agent, media(300)));
  EXPECT_EQ(relay_->counts().mappings, 0u);
  // Not sent through reaches: with the socket closed no counter would move, and the wait would run
  // to its end.
  agent.send_to(at_agent->from_port, media(300));
  // The mapping's socket is closed: the agent's datagram goes nowhere.
  EXPECT_EQ(relay_->counts().to_clients, 0u);
  EXPECT_FALSE(client.take());
  // The ufrag is free for a new session, and the same address may join it.
  ASSERT_TRUE(relay_->add_session("srv1", "pw-new", agent.port()));
  EXPECT_TRUE(reaches(client, agent, binding_request("srv1:c", "pw-new")));
}

TEST_F(UdpRelayTest, OneUfragRoutesOneSession) {
  open();
  // No datagram is sent here, so nothing needs to listen on these ports. The second call differs
  // in its port alone, and the ufrag already decides.
  EXPECT_TRUE(relay_->add_session("srv1", "pw", 1000));
  EXPECT_FALSE(relay_->add_session("srv1", "pw", 1001));
}

TEST_F(UdpRelayTest, AnnouncesItsOwnAddressAndAdditionalAddressesButNoNames) {
  open();
  EXPECT_EQ(relay_->announced_addresses({"192.0.2.7", "media.example.org", "2001:db8::1"}),
            (std::vector<std::string>{"127.0.0.1", "192.0.2.7", "2001:db8::1"}));
}

TEST(UdpRelayOpenTest, APortInUseOrAHostThatIsNoAddressIsAnError) {
  // Holds its port for the whole test, so the relay cannot bind it.
  Peer taken;
  const auto in_use = UdpRelay::open(ListenAddress{"127.0.0.1", taken.port(), "127.0.0.1:x"});
  ASSERT_FALSE(in_use);
  // The ":x" is no port, which shows that the message uses the address's text and not the number.
  // The cause after it comes from the system, so just the beginning is compared.
  EXPECT_NE(in_use.error().find("cannot listen on UDP 127.0.0.1:x"), std::string::npos)
      << in_use.error();
  const auto named = UdpRelay::open(ListenAddress{"media.example.org", 0, "media.example.org:0"});
  ASSERT_FALSE(named);
  EXPECT_EQ(named.error(), "'media.example.org' is not an IP address");
}

}  // namespace
}  // namespace standin
