/*
 * Checks the text work on SDP that lets media run through one announced port. From the agent's own
 * answer come its ICE credentials and its UDP port on loopback; the answer is then rewritten so
 * that clients see the configured addresses and the shared port instead. Offers go the other way
 * with their candidates taken out. The functions take and return plain strings, so the tests need
 * neither a network nor a running pipeline.
 */
#include "standin/media_port_answer.hpp"

#include <gtest/gtest.h>

namespace standin {
namespace {

// An answer as webrtcbin writes it with its agent on loopback alone: candidates in the first
// of two bundled sections, a TCP one among them.
constexpr const char* kAnswer =
    "v=0\r\n"
    "o=- 1 0 IN IP4 0.0.0.0\r\n"
    "s=-\r\n"
    "t=0 0\r\n"
    "a=group:BUNDLE 0 1\r\n"
    "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
    "c=IN IP4 0.0.0.0\r\n"
    "a=ice-ufrag:Ab3d\r\n"
    "a=ice-pwd:p4ssw0rdp4ssw0rdp4ssw0\r\n"
    "a=mid:0\r\n"
    "a=candidate:1 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active\r\n"
    "a=candidate:2 1 UDP 2015363327 127.0.0.1 41234 typ host\r\n"
    "a=candidate:3 2 UDP 2015363326 127.0.0.1 41235 typ host\r\n"
    "a=end-of-candidates\r\n"
    "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
    "a=ice-ufrag:Ab3d\r\n"
    "a=ice-pwd:p4ssw0rdp4ssw0rdp4ssw0\r\n"
    "a=mid:1\r\n";

// Three candidates compete in the sample. The TCP one on port 9 comes first and must be passed
// over, and 41235 belongs to component 2, so the port has to be 41234, from the UDP candidate of
// component 1.
TEST(MediaPortAnswerTest, FindsTheAgentsCredentialsAndLoopbackPort) {
  const auto agent = agent_credentials(kAnswer);
  ASSERT_TRUE(agent) << agent.error();
  EXPECT_EQ(agent->ufrag, "Ab3d");
  EXPECT_EQ(agent->password, "p4ssw0rdp4ssw0rdp4ssw0");
  EXPECT_EQ(agent->port, 41234u);

  // Each row lacks just one thing. A port of 70000 is above 65535 and counts as no address at all,
  // rather than being cut to 16 bits. The last row has a good candidate, so its error can only
  // come from the missing password.
  const struct Case {
    const char* what;
    std::string answer;
    const char* error;
  } refused[] = {
      {"no UDP candidate",
       "a=ice-ufrag:Ab3d\r\na=ice-pwd:pw\r\n"
       "a=candidate:1 1 TCP 1015021823 127.0.0.1 9 typ host tcptype active\r\n",
       "ICE found no UDP address on loopback"},
      {"a port out of range",
       "a=ice-ufrag:Ab3d\r\na=ice-pwd:pw\r\na=candidate:1 1 UDP 1 127.0.0.1 70000 typ host\r\n",
       "ICE found no UDP address on loopback"},
      {"no password", "a=ice-ufrag:Ab3d\r\na=candidate:1 1 UDP 1 127.0.0.1 5000 typ host\r\n",
       "the answer has no ICE credentials"},
  };
  for (const auto& c : refused) {
    const auto found = agent_credentials(c.answer);
    ASSERT_FALSE(found) << c.what;
    EXPECT_EQ(found.error(), c.error) << c.what;
  }
}

// The three old candidates give way, at the same place, to one line per address in the order
// given. The first priority is the usual ICE sum for a host candidate, 126 * 2^24 + 65535 * 2^8 +
// 255 = 2130706431, and each further address gets 256 less, so earlier addresses are preferred.
// The audio section had no candidates and gains none.
TEST(MediaPortAnswerTest, EverySectionsCandidatesBecomeOnePerAddressOnThePort) {
  const std::string announced =
      announce_media_port(kAnswer, {"192.168.1.20", "127.0.0.1", "2001:db8::5"}, 8189);
  const std::string expected =
      "v=0\r\n"
      "o=- 1 0 IN IP4 0.0.0.0\r\n"
      "s=-\r\n"
      "t=0 0\r\n"
      "a=group:BUNDLE 0 1\r\n"
      "m=video 9 UDP/TLS/RTP/SAVPF 96\r\n"
      "c=IN IP4 0.0.0.0\r\n"
      "a=ice-ufrag:Ab3d\r\n"
      "a=ice-pwd:p4ssw0rdp4ssw0rdp4ssw0\r\n"
      "a=mid:0\r\n"
      "a=candidate:1 1 UDP 2130706431 192.168.1.20 8189 typ host\r\n"
      "a=candidate:2 1 UDP 2130706175 127.0.0.1 8189 typ host\r\n"
      "a=candidate:3 1 UDP 2130705919 2001:db8::5 8189 typ host\r\n"
      "a=end-of-candidates\r\n"
      "m=audio 9 UDP/TLS/RTP/SAVPF 111\r\n"
      "a=ice-ufrag:Ab3d\r\n"
      "a=ice-pwd:p4ssw0rdp4ssw0rdp4ssw0\r\n"
      "a=mid:1\r\n";
  EXPECT_EQ(announced, expected);
  // Lines ending in a bare line feed keep it.
  EXPECT_EQ(announce_media_port("m=video 9 X 96\na=candidate:2 1 udp 5 127.0.0.1 4 typ host\n",
                                {"10.0.0.1"}, 8189),
            "m=video 9 X 96\na=candidate:1 1 UDP 2130706431 10.0.0.1 8189 typ host\n");
}

TEST(MediaPortAnswerTest, AnOfferLosesItsCandidatesAndNothingElse) {
  // Candidates go from wherever they stand, before and after the mid line. The end-of-candidates
  // line stays, so matching must not take every line that mentions candidates.
  EXPECT_EQ(without_candidates("v=0\r\nm=video 9 X 96\r\n"
                               "a=candidate:1 1 udp 2122260223 192.168.1.9 50000 typ host\r\n"
                               "a=mid:0\r\na=candidate:2 1 udp 1 10.0.0.9 5 typ host\r\n"
                               "a=end-of-candidates\r\n"),
            "v=0\r\nm=video 9 X 96\r\na=mid:0\r\na=end-of-candidates\r\n");
}

}  // namespace
}  // namespace standin
