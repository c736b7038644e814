/*
 * Decides whether a client may perform an action, from its Authorization header, its address and a
 * list of configured users. parse_basic_authorization turns the header into a user and password,
 * and is_authorized looks for one user entry whose credentials, address list and permissions all
 * fit. An entry that fails on one of these does not end the search, since a later one may still
 * grant access. No state is kept between calls.
 */
#include "standin/auth.hpp"

#include <gio/gio.h>

#include <memory>

namespace standin {
namespace {

// Comparison time that does not depend on where the first difference lies.
bool same_secret(std::string_view a, std::string_view b) {
  // Unequal lengths must count as a difference by themselves: for "ab" against "abc" the loop
  // compares only two equal bytes and would find nothing. Differences are gathered with OR, with
  // no early exit.
  unsigned char difference = a.size() == b.size() ? 0 : 1;
  for (std::size_t i = 0; i < a.size(); ++i) {
    difference |= static_cast<unsigned char>(a[i] ^ (i < b.size() ? b[i] : 0));
  }
  return difference == 0;
}

// The configured password is the password itself or, as the control panel writes it,
// "sha256:" + base64 of the password's SHA-256 digest; either is compared in constant time.
bool password_matches(std::string_view offered, std::string_view configured) {
  constexpr std::string_view kSha256Prefix = "sha256:";
  if (!configured.starts_with(kSha256Prefix)) return same_secret(offered, configured);
  std::unique_ptr<GChecksum, decltype(&g_checksum_free)> checksum(g_checksum_new(G_CHECKSUM_SHA256),
                                                                  &g_checksum_free);
  g_checksum_update(checksum.get(), reinterpret_cast<const guchar*>(offered.data()),
                    static_cast<gssize>(offered.size()));
  guint8 digest[32];
  gsize length = sizeof digest;
  // This call closes the checksum, so no more data can be added afterwards. The digest is 32
  // bytes, which makes 44 base64 characters including one "="; the comparison is on that text, so
  // the configured digest needs the same alphabet and padding.
  g_checksum_get_digest(checksum.get(), digest, &length);
  std::unique_ptr<gchar, decltype(&g_free)> encoded(g_base64_encode(digest, length), &g_free);
  return same_secret(encoded.get(), configured.substr(kSha256Prefix.size()));
}

template <typename T>
using GObjectPtr = std::unique_ptr<T, decltype(&g_object_unref)>;

// An IPv4-mapped IPv6 address as its IPv4 form, so that "127.0.0.1" matches a client
// that reached a dual-stack socket.
std::string plain_address(std::string_view address) {
  std::string text(address);
  if (text.starts_with("::ffff:") && text.find('.') != std::string::npos) text = text.substr(7);
  return text;
}

std::optional<Credentials> split_credentials(std::string_view text) {
  // The first colon splits the text, so a password may hold colons: "ann:a:b" gives user "ann" and
  // password "a:b".
  const auto colon = text.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  return Credentials{std::string(text.substr(0, colon)), std::string(text.substr(colon + 1))};
}

}  // namespace

std::optional<Credentials> parse_basic_authorization(std::string_view header) {
  const auto space = header.find(' ');
  if (space == std::string_view::npos) return std::nullopt;
  // Copied into a string because g_ascii_strcasecmp needs text that ends in a NUL, which a view
  // does not promise.
  const std::string scheme(header.substr(0, space));
  std::string_view value = header.substr(space);
  while (value.starts_with(' ')) value.remove_prefix(1);
  // Scheme names are case-insensitive (RFC 9110, section 11.1).
  if (g_ascii_strcasecmp(scheme.c_str(), "Bearer") == 0) return split_credentials(value);
  // From here on the value is base64; a Bearer value was already split as plain "user:password"
  // text, without decoding.
  if (g_ascii_strcasecmp(scheme.c_str(), "Basic") != 0) return std::nullopt;
  std::string encoded(value);
  // g_base64_decode reports no errors and skips characters it does not know, so length and
  // alphabet are checked beforehand.
  if (encoded.empty() || encoded.size() % 4 != 0) return std::nullopt;
  for (char c : encoded) {
    const bool alphabet = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                          (c >= '0' && c <= '9') || c == '+' || c == '/' || c == '=';
    if (!alphabet) return std::nullopt;
  }
  gsize length = 0;
  guchar* decoded = g_base64_decode(encoded.c_str(), &length);
  // The length is passed along because the decoded bytes may contain a NUL, at which a plain C
  // string would end.
  std::string text(reinterpret_cast<const char*>(decoded), length);
  g_free(decoded);
  return split_credentials(text);
}

bool address_matches(std::string_view client_address, std::string_view entry) {
  const std::string client = plain_address(client_address);
  std::string network(entry);
  if (network.find('/') == std::string::npos) {
    network += network.find(':') == std::string::npos ? "/32" : "/128";
  }
  GObjectPtr<GInetAddressMask> mask(g_inet_address_mask_new_from_string(network.c_str(), nullptr),
                                    g_object_unref);
  GObjectPtr<GInetAddress> address(g_inet_address_new_from_string(client.c_str()), g_object_unref);
  if (!mask || !address) return false;
  return g_inet_address_mask_matches(mask.get(), address.get());
}

bool is_authorized(const std::vector<User>& users, Action action, std::string_view path,
                   const std::optional<Credentials>& credentials, std::string_view client_address) {
  for (const auto& user : users) {
    // The entry named "any" applies without credentials, and its password is not looked at. For
    // other entries the test for missing credentials must come first, as the rest of the condition
    // reads them.
    const bool anyone = user.user == "any";
    if (!anyone && (!credentials || credentials->user != user.user ||
                    !password_matches(credentials->pass, user.pass))) {
      continue;
    }
    // An empty list puts no limit on the address; otherwise one matching entry is enough.
    if (!user.ips.empty()) {
      bool allowed = false;
      for (const auto& entry : user.ips)
        allowed = allowed || address_matches(client_address, entry);
      if (!allowed) continue;
    }
    for (const auto& permission : user.permissions) {
      if (permission.action != action) continue;
      // The path is ignored for the api action, and a permission without a path covers every path.
      // Otherwise the two must be equal, with no prefix or pattern matching.
      if (action == Action::api || !permission.path || *permission.path == path) return true;
    }
  }
  // Access is refused unless an entry granted it, so an empty user list refuses everyone.
  return false;
}

}  // namespace standin
