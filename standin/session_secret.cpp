/*
 * Draws 16 bytes from the kernel and formats them as a UUID string.
 */
#include "standin/session_secret.hpp"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <cstdint>

#include "common/errors.hpp"

namespace standin {

std::expected<std::string, std::string> new_session_secret() {
  std::array<std::uint8_t, 16> bytes{};
  std::size_t filled = 0;
  while (filled < bytes.size()) {
    // getrandom may return fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from `filled`.
    const ssize_t got = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      return std::unexpected("no random session secret: " + xelvo::last_os_error());
    }
    filled += static_cast<std::size_t>(got);
  }
  // The high four bits become 0100, so 0xff turns into 0x4f.
  bytes[6] = static_cast<std::uint8_t>((bytes[6] & 0x0f) | 0x40);  // version 4
  bytes[8] = static_cast<std::uint8_t>((bytes[8] & 0x3f) | 0x80);  // RFC 4122 variant
  constexpr char kHex[] = "0123456789abcdef";
  std::string text;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // Groups the digits 8-4-4-4-12, 36 characters in all.
    if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
    text.push_back(kHex[bytes[i] >> 4]);
    text.push_back(kHex[bytes[i] & 0x0f]);
  }
  return text;
}

}  // namespace standin
