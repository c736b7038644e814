#include "standin/sdp_sections.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace standin {
namespace {

std::string section(const std::string& m_line, const std::string& mid) {
  return m_line + "\r\nc=IN IP4 0.0.0.0\r\n" + (mid.empty() ? "" : "a=mid:" + mid + "\r\n");
}

const std::string kVideo = "m=video 9 UDP/TLS/RTP/SAVPF 96";
const std::string kAudio = "m=audio 9 UDP/TLS/RTP/SAVPF 111";
const std::string kData = "m=application 9 UDP/DTLS/SCTP webrtc-datachannel";

std::string offer(const std::string& group, const std::vector<std::string>& sections) {
  std::string text = "v=0\r\no=- 1 2 IN IP4 127.0.0.1\r\ns=-\r\nt=0 0\r\n" + group;
  for (const auto& s : sections) text += s;
  return text;
}

std::vector<std::string> m_lines(const std::string& sdp) {
  std::vector<std::string> lines;
  for (std::size_t at = sdp.find("m="); at != std::string::npos; at = sdp.find("\nm=", at)) {
    if (sdp[at] == '\n') ++at;
    lines.push_back(sdp.substr(at, sdp.find("\r\n", at) - at));
  }
  return lines;
}

TEST(SdpSectionsTest, DataChannelsAreSetAsideAndAnsweredRejectedInTheirPlace) {
  struct Case {
    const char* what;
    std::vector<std::string> sections;
    std::string group;
    std::vector<std::string> kept;
    std::string kept_group;
    std::vector<std::size_t> positions;
  };
  const Case cases[] = {
      {"a web reader: data channel last",
       {section(kVideo, "0"), section(kAudio, "1"), section(kData, "2")},
       "a=group:BUNDLE 0 1 2\r\n",
       {kVideo, kAudio},
       "a=group:BUNDLE 0 1",
       {2}},
      {"data channel first, and the bundle's first mid",
       {section(kData, "d"), section(kVideo, "v")},
       "a=group:BUNDLE d v\r\n",
       {kVideo},
       "a=group:BUNDLE v",
       {0}},
      {"nothing to set aside",
       {section(kVideo, "0")},
       "a=group:BUNDLE 0\r\n",
       {kVideo},
       "a=group:BUNDLE 0",
       {}},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_offer(offer(c.group, c.sections));
    ASSERT_TRUE(prepared.has_value()) << c.what << ": " << prepared.error();
    EXPECT_EQ(m_lines(prepared->sdp), c.kept) << c.what;
    EXPECT_NE(prepared->sdp.find(c.kept_group + "\r\n"), std::string::npos) << c.what;
    std::vector<std::size_t> positions;
    for (const auto& aside : prepared->set_aside) positions.push_back(aside.position);
    EXPECT_EQ(positions, c.positions) << c.what;

    // webrtcbin answers the kept sections; the answer gets every offered one back in order.
    std::vector<std::string> answered;
    for (const auto& kept : c.kept) answered.push_back(section(kept, "x"));
    const std::string answer =
        complete_answer(offer("a=group:BUNDLE x\r\n", answered), prepared->set_aside);
    const auto lines = m_lines(answer);
    ASSERT_EQ(lines.size(), c.sections.size()) << c.what << "\n" << answer;
    for (const auto& aside : prepared->set_aside) {
      EXPECT_EQ(lines[aside.position], "m=application 0 UDP/DTLS/SCTP webrtc-datachannel")
          << c.what;
      EXPECT_NE(answer.find("a=mid:" + aside.mid + "\r\n"), std::string::npos) << c.what;
    }
  }
}

TEST(SdpSectionsTest, RefusesWhatWebrtcbinWouldAbortOnOrTooMuch) {
  std::vector<std::string> many(kMaxOfferSections, section(kVideo, ""));
  for (std::size_t i = 0; i < many.size(); ++i) many[i] = section(kVideo, std::to_string(i));
  auto too_many = many;
  too_many.push_back(section(kAudio, "last"));
  struct Case {
    const char* what;
    std::vector<std::string> sections;
    bool accepted;
  };
  const Case cases[] = {
      {"a section without a=mid", {section(kVideo, "0"), section(kAudio, "")}, false},
      {"a data channel without a=mid", {section(kVideo, "0"), section(kData, "")}, false},
      {"two sections with one mid", {section(kVideo, "0"), section(kAudio, "0")}, false},
      {"a mid at the length limit", {section(kVideo, std::string(kMaxMidLength, 'm'))}, true},
      {"a mid past the length limit",
       {section(kVideo, std::string(kMaxMidLength + 1, 'm'))},
       false},
      {"a mid with a space", {section(kVideo, "a b")}, false},
      {"a malformed m= line", {section("m=video 9", "0")}, false},
      {"sections up to the limit", many, true},
      {"one section past the limit", too_many, false},
  };
  for (const auto& c : cases) {
    const auto prepared = prepare_offer(offer("", c.sections));
    EXPECT_EQ(prepared.has_value(), c.accepted) << c.what;
    if (!prepared) {
      EXPECT_FALSE(prepared.error().empty()) << c.what;
    }
  }
}

}  // namespace
}  // namespace standin
