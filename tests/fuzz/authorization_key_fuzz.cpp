// libFuzzer target for reading authorization keys: any text must end in credentials or a
// sentence, and accepted credentials must be safe to write between double quotes and must
// encode back to exactly the key that was read (the base64 is canonical).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "settings/authorization_key.hpp"

namespace {

std::string encode_base64(std::string_view bytes) {
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (std::size_t i = 0; i < bytes.size(); i += 3) {
    std::uint32_t bits = static_cast<std::uint8_t>(bytes[i]) << 16;
    if (i + 1 < bytes.size()) bits |= static_cast<std::uint8_t>(bytes[i + 1]) << 8;
    if (i + 2 < bytes.size()) bits |= static_cast<std::uint8_t>(bytes[i + 2]);
    out += kAlphabet[(bits >> 18) & 63];
    out += kAlphabet[(bits >> 12) & 63];
    out += i + 1 < bytes.size() ? kAlphabet[(bits >> 6) & 63] : '=';
    out += i + 2 < bytes.size() ? kAlphabet[bits & 63] : '=';
  }
  return out;
}

bool safe_in_quotes(const std::string& text) {
  if (text.empty()) return false;
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F || c == '"') return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view key(reinterpret_cast<const char*>(data), size);
  const auto credentials = xelvo::parse_authorization_key(key);
  if (!credentials) {
    if (credentials.error().empty()) __builtin_trap();
    return 0;
  }
  if (!safe_in_quotes(credentials->user) || !safe_in_quotes(credentials->password)) {
    __builtin_trap();
  }
  if (credentials->user.find(':') != std::string::npos) __builtin_trap();
  if ("Basic " + encode_base64(credentials->user + ":" + credentials->password) != key) {
    __builtin_trap();
  }
  return 0;
}
