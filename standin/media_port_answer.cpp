/*
 * Edits SDP text line by line, without a full parser. Each of the three public functions splits
 * its input into views that keep every line's own ending, so untouched lines are written back byte
 * for byte. One pulls the agent's credentials and port out of an answer, another swaps that
 * answer's candidates for ones on a shared port, and the last drops candidates from an offer. They
 * share no state, but the agent's port must be read from the answer before its candidates are
 * replaced.
 */
#include "standin/media_port_answer.hpp"

#include <charconv>
#include <cstdint>
#include <sstream>
#include <string_view>

namespace standin {
namespace {

// Both views point into the SDP that was split, so that string must outlive them.
struct Line {
  std::string_view text;
  // "\r\n", "\n" or nothing for a last line without an end.
  std::string_view end;
};

std::vector<Line> lines_of(std::string_view sdp) {
  std::vector<Line> lines;
  std::size_t at = 0;
  while (at < sdp.size()) {
    std::size_t end = sdp.find('\n', at);
    const std::size_t next = end == std::string_view::npos ? sdp.size() : end + 1;
    if (end == std::string_view::npos) end = sdp.size();
    std::size_t text_end = end;
    // "ab\r\n" gives text "ab" and end "\r\n"; a '\r' that is not right before the '\n' or the end
    // of input stays in the text.
    if (text_end > at && sdp[text_end - 1] == '\r') --text_end;
    lines.push_back({sdp.substr(at, text_end - at), sdp.substr(text_end, next - text_end)});
    at = next;
  }
  return lines;
}

std::vector<std::string_view> words_of(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t at = 0;
  while (at < text.size()) {
    // Without another space, find gives npos and min turns it into the text's size, which ends the
    // loop after this word. Repeated spaces yield no empty words.
    const std::size_t end = std::min(text.find(' ', at), text.size());
    if (end > at) words.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return words;
}

// "a=candidate:<foundation> <component> <transport> <priority> <address> <port> typ <type>".
bool is_udp_host_rtp_candidate(const std::vector<std::string_view>& words) {
  // The "a=candidate:" prefix stays joined to the foundation as word 0, so the component is word 1
  // and the port word 5.
  if (words.size() < 8 || words[1] != "1" || words[6] != "typ" || words[7] != "host") {
    return false;
  }
  const std::string transport(words[2]);
  return transport == "UDP" || transport == "udp";
}

// RFC 8445 section 5.1.2.1: host type preference 126, the first address preferred.
std::uint32_t host_priority(std::size_t index) {
  // Index 0 gives 2130706431 and index 1 gives 2130706175, so earlier addresses rank higher.
  const std::uint32_t local_preference = 65535 - static_cast<std::uint32_t>(index);
  return (126u << 24) | (local_preference << 8) | 255u;
}

}  // namespace

std::expected<AgentCredentials, std::string> agent_credentials(const std::string& answer_sdp) {
  AgentCredentials agent;
  for (const auto& line : lines_of(answer_sdp)) {
    if (agent.ufrag.empty() && line.text.starts_with("a=ice-ufrag:")) {
      agent.ufrag = line.text.substr(12);
    } else if (agent.password.empty() && line.text.starts_with("a=ice-pwd:")) {
      agent.password = line.text.substr(10);
    } else if (agent.port == 0 && line.text.starts_with("a=candidate:")) {
      const auto words = words_of(line.text);
      if (is_udp_host_rtp_candidate(words)) {
        const auto port = words[5];
        // A port that does not parse leaves 0, so the next matching candidate is tried.
        std::from_chars(port.data(), port.data() + port.size(), agent.port);
      }
    }
  }
  if (agent.ufrag.empty() || agent.password.empty()) {
    return std::unexpected("the answer has no ICE credentials");
  }
  // Parsing into an unsigned accepts values beyond the 16-bit port range, so the upper bound is
  // checked here.
  if (agent.port == 0 || agent.port > 65535) {
    return std::unexpected("ICE found no UDP address on loopback");
  }
  return agent;
}

std::string announce_media_port(const std::string& answer_sdp,
                                const std::vector<std::string>& addresses, unsigned port) {
  std::string out;
  bool announced_in_section = false;
  for (const auto& line : lines_of(answer_sdp)) {
    if (line.text.starts_with("m=")) announced_in_section = false;
    if (!line.text.starts_with("a=candidate:")) {
      out.append(line.text).append(line.end);
      continue;
    }
    // The first candidate's place takes the whole new list; the section's other candidates are
    // dropped.
    if (announced_in_section) continue;
    announced_in_section = true;
    // A last line without an ending still needs one here, or several candidates would run
    // together.
    const std::string_view end = line.end.empty() ? std::string_view("\r\n") : line.end;
    for (std::size_t index = 0; index < addresses.size(); ++index) {
      std::ostringstream candidate;
      candidate << "a=candidate:" << index + 1 << " 1 UDP " << host_priority(index) << " "
                << addresses[index] << " " << port << " typ host";
      out.append(candidate.str()).append(end);
    }
  }
  return out;
}

std::string without_candidates(const std::string& offer_sdp) {
  std::string out;
  for (const auto& line : lines_of(offer_sdp)) {
    if (line.text.starts_with("a=candidate:")) continue;
    out.append(line.text).append(line.end);
  }
  return out;
}

}  // namespace standin
