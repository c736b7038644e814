#include "standin/stun_binding.hpp"

#include <glib.h>

#include <algorithm>
#include <array>
#include <vector>

namespace standin {
namespace {

constexpr std::size_t kHeaderSize = 20;
constexpr std::uint32_t kMagicCookie = 0x2112A442;
constexpr std::uint16_t kBindingRequest = 0x0001;
constexpr std::uint16_t kUsername = 0x0006;
constexpr std::uint16_t kMessageIntegrity = 0x0008;
constexpr std::size_t kIntegritySize = 20;

std::uint16_t read16(std::span<const std::uint8_t> bytes, std::size_t at) {
  return static_cast<std::uint16_t>(bytes[at] << 8 | bytes[at + 1]);
}

std::uint32_t read32(std::span<const std::uint8_t> bytes, std::size_t at) {
  return std::uint32_t{read16(bytes, at)} << 16 | read16(bytes, at + 2);
}

}  // namespace

std::optional<StunBindingRequest> read_stun_binding_request(std::span<const std::uint8_t> packet) {
  if (packet.size() < kHeaderSize) return std::nullopt;
  // RFC 8489 section 5: the two top bits are zero, the length counts the attributes and is a
  // multiple of four, and the magic cookie tells STUN from RTP, RTCP and DTLS on the port.
  if (read16(packet, 0) != kBindingRequest || read32(packet, 4) != kMagicCookie) {
    return std::nullopt;
  }
  const std::size_t length = read16(packet, 2);
  if (length % 4 != 0 || kHeaderSize + length != packet.size()) return std::nullopt;
  StunBindingRequest request;
  bool has_username = false;
  std::size_t at = kHeaderSize;
  while (at + 4 <= packet.size()) {
    const std::uint16_t type = read16(packet, at);
    const std::size_t size = read16(packet, at + 2);
    const std::size_t value = at + 4;
    if (size > packet.size() - value) return std::nullopt;
    if (type == kUsername && !has_username) {
      if (size == 0 || size > kMaxStunUsername) return std::nullopt;
      request.username =
          std::string_view(reinterpret_cast<const char*>(packet.data() + value), size);
      has_username = true;
    } else if (type == kMessageIntegrity) {
      if (size != kIntegritySize) return std::nullopt;
      request.signed_length = at;
      request.integrity = packet.subspan(value, size);
      // Attributes after it (FINGERPRINT) are not covered; nothing else is needed from them.
      break;
    }
    at = value + (size + 3) / 4 * 4;
  }
  if (!has_username || request.integrity.empty()) return std::nullopt;
  return request;
}

std::string_view receiver_ufrag(const StunBindingRequest& request) {
  return request.username.substr(0, request.username.find(':'));
}

bool signed_with(const StunBindingRequest& request, std::span<const std::uint8_t> packet,
                 std::string_view password) {
  // The HMAC covers the message up to the MESSAGE-INTEGRITY attribute, with the header's
  // length as if that attribute were the last one (RFC 8489 section 14.5).
  std::vector<std::uint8_t> covered(packet.begin(), packet.begin() + request.signed_length);
  const std::size_t length = request.signed_length - kHeaderSize + 4 + kIntegritySize;
  covered[2] = static_cast<std::uint8_t>(length >> 8);
  covered[3] = static_cast<std::uint8_t>(length);
  GHmac* hmac = g_hmac_new(G_CHECKSUM_SHA1, reinterpret_cast<const guchar*>(password.data()),
                           password.size());
  g_hmac_update(hmac, covered.data(), static_cast<gssize>(covered.size()));
  std::array<std::uint8_t, kIntegritySize> digest{};
  gsize digest_size = digest.size();
  g_hmac_get_digest(hmac, digest.data(), &digest_size);
  g_hmac_unref(hmac);
  return digest_size == kIntegritySize &&
         std::equal(digest.begin(), digest.end(), request.integrity.begin());
}

}  // namespace standin
