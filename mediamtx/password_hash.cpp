/*
 * Hashes a password's bytes with GLib's SHA-256 and returns the digest as base64 text behind a
 * scheme prefix.
 */
#include "mediamtx/password_hash.hpp"

#include <glib.h>

#include <array>
#include <memory>

namespace xelvo {

std::string sha256_password_hash(std::string_view password) {
  const std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(
      g_checksum_new(G_CHECKSUM_SHA256), &g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(password.data()),
                    static_cast<gssize>(password.size()));
  std::array<guint8, 32> digest{};
  // Goes in as the buffer's size and comes back as the number of bytes written: 32, which encode
  // to 44 characters.
  gsize length = digest.size();
  g_checksum_get_digest(checksum.get(), digest.data(), &length);
  const std::unique_ptr<gchar, decltype(&g_free)> encoded(g_base64_encode(digest.data(), length),
                                                          &g_free);
  return "sha256:" + std::string(encoded.get());
}

}  // namespace xelvo
