// The media sections of an offer as webrtcbin gets them. Sections other than audio and video
// (a web reader's data channel above all) are set aside and answered as rejected (port 0):
// webrtcbin would start an SCTP association for a data channel, which nothing here uses and
// whose failures, when clients come and go quickly, upset the whole pipeline. Sections are
// checked for what webrtcbin asserts on instead of refusing.
#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

// Sections an offer may have: a publisher sends video and audio, a reader receives them and
// may add a data channel; each section costs a transceiver, so dozens are refused.
constexpr std::size_t kMaxOfferSections = 16;
// Longest a=mid value: browsers use a few characters, and the value is copied into answers.
constexpr std::size_t kMaxMidLength = 32;

// A section left out of the offer that webrtcbin answers, to be answered as rejected.
struct SetAsideSection {
  // Its position among the offer's sections.
  std::size_t position = 0;
  std::string media;
  std::string proto;
  std::string formats;
  std::string mid;
};

struct PreparedOffer {
  // The offer without the set-aside sections, and without their mids in its BUNDLE group.
  std::string sdp;
  std::vector<SetAsideSection> set_aside;
};

// Splits the sections webrtcbin answers from those it is not given; an error sentence when
// the offer has too many sections, a malformed m= line, or a section without its own a=mid.
std::expected<PreparedOffer, std::string> prepare_offer(std::string_view sdp);

// webrtcbin's answer with each set-aside section put back in its place, rejected.
std::string complete_answer(std::string_view answer, const std::vector<SetAsideSection>& set_aside);

}  // namespace standin
