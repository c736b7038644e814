// Reading an HTTP Basic authorization key: "Basic " + base64("user:password").
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace xelvo {

struct Credentials {
  std::string user;
  std::string password;
};

std::expected<Credentials, std::string> parse_authorization_key(std::string_view text);

// Strict standard base64 (RFC 4648 section 4): canonical "=" padding, zero leftover bits,
// no blanks or line breaks. Nothing when the text breaks any of these.
std::optional<std::string> decode_base64_strict(std::string_view text);

}  // namespace xelvo
