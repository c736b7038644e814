/*
 * Edits SDP as lines of text, before webrtcbin sees an offer and after it has answered.
 * prepare_offer() checks the sections, takes out those that are neither audio nor video and
 * records their original positions; complete_answer() needs that record to put a rejected section
 * back at each one. Both split the text into a session part and one block per m= line, and join
 * the blocks again with CRLF endings.
 */
#include "standin/sdp_sections.hpp"

#include <algorithm>
#include <set>
#include <sstream>

namespace standin {
namespace {

// Takes CRLF and bare LF endings alike and drops blank lines, so no line it returns is empty.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string_view::npos) end = text.size();
    std::string line(text.substr(at, end - at));
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (!line.empty()) lines.push_back(std::move(line));
    at = end + 1;
  }
  return lines;
}

std::vector<std::string> words_of(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  for (std::string word; in >> word;) words.push_back(word);
  return words;
}

// The session part, then one block of lines per section, each starting with its m= line.
struct Blocks {
  std::vector<std::string> session;
  std::vector<std::vector<std::string>> sections;
};

Blocks blocks_of(std::string_view sdp) {
  Blocks blocks;
  for (auto& line : lines_of(sdp)) {
    // An m= line opens a new block before it is stored, so each block has at least that line and
    // front() on a section is valid.
    if (line.starts_with("m=")) blocks.sections.emplace_back();
    (blocks.sections.empty() ? blocks.session : blocks.sections.back()).push_back(std::move(line));
  }
  return blocks;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string text;
  for (const auto& line : lines) text += line + "\r\n";
  return text;
}

// True for an empty text as well, which is why the caller tests for emptiness itself.
bool is_token(std::string_view text) {
  return std::all_of(text.begin(), text.end(), [](char c) { return c > 0x20 && c < 0x7f; });
}

}  // namespace

std::expected<PreparedOffer, std::string> prepare_offer(std::string_view sdp) {
  Blocks blocks = blocks_of(sdp);
  if (blocks.sections.size() > kMaxOfferSections) {
    return std::unexpected("the offer has more than " + std::to_string(kMaxOfferSections) +
                           " media sections");
  }
  PreparedOffer prepared;
  std::set<std::string> mids;
  std::set<std::string> set_aside_mids;
  std::vector<std::vector<std::string>> kept;
  for (std::size_t i = 0; i < blocks.sections.size(); ++i) {
    const auto& section = blocks.sections[i];
    // After "m=" come media, port, protocol and at least one format, which makes four words the
    // minimum.
    const auto words = words_of(section.front().substr(2));
    if (words.size() < 4) return std::unexpected("the offer has a malformed m= line");
    std::string mid;
    for (const auto& line : section) {
      if (line.starts_with("a=mid:")) mid = line.substr(6);
    }
    // The insert comes last, so only a well-formed mid is recorded, and it fails on a duplicate.
    // The mid must be unique because the group lines below refer to sections by it alone.
    if (mid.empty() || mid.size() > kMaxMidLength || !is_token(mid) || !mids.insert(mid).second) {
      return std::unexpected("every media section of the offer must have an a=mid of its own");
    }
    if (words[0] == "audio" || words[0] == "video") {
      kept.push_back(section);
      continue;
    }
    std::string formats;
    for (std::size_t w = 3; w < words.size(); ++w) formats += (w > 3 ? " " : "") + words[w];
    // `i` counts all sections of the offer, kept ones included, since the answer must follow the
    // offer's order.
    prepared.set_aside.push_back(SetAsideSection{i, words[0], words[2], formats, mid});
    set_aside_mids.insert(mid);
  }
  for (auto& line : blocks.session) {
    if (!line.starts_with("a=group:")) continue;
    auto words = words_of(line.substr(8));
    std::string group = "a=group:" + (words.empty() ? std::string() : words.front());
    // Word 0 is the group's semantics and stays. With mid 2 set aside, "a=group:BUNDLE 0 1 2"
    // becomes "a=group:BUNDLE 0 1"; a group naming a section that is gone would not match the
    // offer.
    for (std::size_t w = 1; w < words.size(); ++w) {
      if (!set_aside_mids.contains(words[w])) group += " " + words[w];
    }
    line = group;
  }
  prepared.sdp = joined(blocks.session);
  for (const auto& section : kept) prepared.sdp += joined(section);
  return prepared;
}

std::string complete_answer(std::string_view answer,
                            const std::vector<SetAsideSection>& set_aside) {
  // With nothing to put back, the answer is passed on byte for byte instead of being split and
  // joined.
  if (set_aside.empty()) return std::string(answer);
  Blocks blocks = blocks_of(answer);
  for (const auto& section : set_aside) {
    const std::vector<std::string> rejected = {
        "m=" + section.media + " 0 " + section.proto + " " + section.formats, "c=IN IP4 0.0.0.0",
        "a=mid:" + section.mid};
    // Positions ascend, so each insert finds the earlier places already filled: for an offer of
    // audio, application and video, the answer's audio and video get the rejected section at 1,
    // which moves video back to 2. The minimum keeps the insert in range when the answer has fewer
    // sections.
    const auto at = std::min(section.position, blocks.sections.size());
    blocks.sections.insert(blocks.sections.begin() + static_cast<std::ptrdiff_t>(at), rejected);
  }
  std::string text = joined(blocks.session);
  for (const auto& section : blocks.sections) text += joined(section);
  return text;
}

}  // namespace standin
