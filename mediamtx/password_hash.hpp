// The hashed form in which the generated configuration holds a password, so that the file
// never carries the keys in the clear; the media server compares it in constant time.
#pragma once

#include <string>
#include <string_view>

namespace xelvo {

// "sha256:" + standard base64 of the SHA-256 digest of the password's bytes.
std::string sha256_password_hash(std::string_view password);

}  // namespace xelvo
