// The SDP side of sending every session's media through the one media port: what the relay
// needs to know of a session's ICE agent (from the answer webrtcbin wrote), the answer's
// candidates moved to the port, and the offer's candidates kept from the agent.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace standin {

struct AgentCredentials {
  std::string ufrag;
  std::string password;
  // The agent's own UDP port on loopback.
  unsigned port = 0;
};

// The ICE ufrag, password and loopback port of the agent that wrote `answer_sdp`.
std::expected<AgentCredentials, std::string> agent_credentials(const std::string& answer_sdp);

// The answer with its candidates replaced, in each section that had any, by one UDP host
// candidate per address in `addresses`, all on `port`.
std::string announce_media_port(const std::string& answer_sdp,
                                const std::vector<std::string>& addresses, unsigned port);

// The offer without its candidates: the agent learns a client's addresses only from the
// packets the relay hands it, and so never reaches a client past the relay.
std::string without_candidates(const std::string& offer_sdp);

}  // namespace standin
