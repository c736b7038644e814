// What the media port needs of a STUN binding request (RFC 8489), the first packet an ICE
// client sends from each of its addresses: whose session it names, and whether it was signed
// with that session's password. Datagrams are untrusted: every length is checked against the
// bytes that remain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace standin {

// The longest USERNAME value RFC 8489 (section 14.3) allows.
constexpr std::size_t kMaxStunUsername = 513;

struct StunBindingRequest {
  // "<receiver's ufrag>:<sender's ufrag>" (RFC 8445 section 7.2.2), pointing into the packet.
  std::string_view username;
  // The bytes the MESSAGE-INTEGRITY covers, and its HMAC-SHA1 value.
  std::size_t signed_length = 0;
  std::span<const std::uint8_t> integrity;
};

// The binding request in a datagram, or nothing when it is none (media, DTLS, a response) or
// lacks a USERNAME or a MESSAGE-INTEGRITY.
std::optional<StunBindingRequest> read_stun_binding_request(std::span<const std::uint8_t> packet);

// The ufrag of the agent that a request is addressed to: the USERNAME up to its colon.
std::string_view receiver_ufrag(const StunBindingRequest& request);

// Whether the request's MESSAGE-INTEGRITY is the HMAC-SHA1 of its bytes under `password`
// (short-term credentials: the key is the receiver's ICE password).
bool signed_with(const StunBindingRequest& request, std::span<const std::uint8_t> packet,
                 std::string_view password);

}  // namespace standin
