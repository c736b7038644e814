#include "settings/authorization_key.hpp"

#include <algorithm>
#include <array>

#include "common/errors.hpp"

namespace xelvo {

namespace {

constexpr std::string_view kScheme = "Basic ";

// Value of a character of the standard alphabet (RFC 4648 table 1), or -1.
constexpr std::array<int, 256> make_alphabet() {
  std::array<int, 256> table{};
  for (int& entry : table) entry = -1;
  constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  for (std::size_t i = 0; i < kAlphabet.size(); ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  }
  return table;
}
constexpr std::array<int, 256> kAlphabetValue = make_alphabet();

}  // namespace

std::optional<std::string> decode_base64_strict(std::string_view text) {
  if (text.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 4 * 3);
  for (std::size_t start = 0; start < text.size(); start += 4) {
    const bool last_quantum = start + 4 == text.size();
    std::array<int, 4> values{};
    std::size_t padding = 0;
    for (std::size_t i = 0; i < 4; ++i) {
      const char c = text[start + i];
      if (c == '=') {
        // Padding only at the end of the final quantum, at most two characters.
        if (!last_quantum || i < 2) return std::nullopt;
        ++padding;
        values[i] = 0;
        continue;
      }
      if (padding > 0) return std::nullopt;  // data after padding
      values[i] = kAlphabetValue[static_cast<unsigned char>(c)];
      if (values[i] < 0) return std::nullopt;
    }
    const std::uint32_t bits = (static_cast<std::uint32_t>(values[0]) << 18) |
                               (static_cast<std::uint32_t>(values[1]) << 12) |
                               (static_cast<std::uint32_t>(values[2]) << 6) |
                               static_cast<std::uint32_t>(values[3]);
    // Canonical encoding: the bits that padding leaves over must be zero (RFC 4648 3.5).
    if (padding == 1 && (bits & 0xFF) != 0) return std::nullopt;
    if (padding == 2 && (bits & 0xFFFF) != 0) return std::nullopt;
    out.push_back(static_cast<char>((bits >> 16) & 0xFF));
    if (padding < 2) out.push_back(static_cast<char>((bits >> 8) & 0xFF));
    if (padding < 1) out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

std::expected<Credentials, std::string> parse_authorization_key(std::string_view text) {
  if (!text.starts_with(kScheme)) {
    return std::unexpected("Authorization keys must use the Basic scheme");
  }
  const std::optional<std::string> decoded = decode_base64_strict(text.substr(kScheme.size()));
  if (!decoded) return std::unexpected("Authorization key is not valid base64");
  if (!is_valid_utf8(*decoded)) return std::unexpected("Authorization key is not valid UTF-8");
  const std::size_t colon = decoded->find(':');
  if (colon == std::string::npos) {
    return std::unexpected("Authorization key must contain a username and password");
  }
  Credentials credentials{decoded->substr(0, colon), decoded->substr(colon + 1)};
  // Both end up between double quotes in a YAML file, one per line, where a double quote
  // or a control character (a NUL, a line break, ...) would end or break the scalar.
  const auto unsafe = [](const std::string& s) {
    return s.empty() || std::ranges::any_of(s, [](char c) {
             const auto byte = static_cast<unsigned char>(c);
             return byte < 0x20 || byte == 0x7F || c == '"';
           });
  };
  if (unsafe(credentials.user) || unsafe(credentials.password)) {
    return std::unexpected("Authorization key contains invalid credentials");
  }
  return credentials;
}

}  // namespace xelvo
