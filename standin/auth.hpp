// Who may do what: HTTP credentials checked against the internal users.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "standin/config.hpp"

namespace standin {

struct Credentials {
  std::string user;
  std::string pass;
};

// The user and password of an Authorization value: "Basic <base64 of user:password>", or
// "Bearer <user>:<password>" as desktop WHIP publishers send them, the scheme name in any
// letter case; nothing for another scheme, bad base64 or no colon.
std::optional<Credentials> parse_basic_authorization(std::string_view header);

// Whether the client at client_address, presenting these credentials (or none), may perform
// the action on the path. A user named "any" matches every client; the api permission
// applies to the whole control API whatever its path.
bool is_authorized(const std::vector<User>& users, Action action, std::string_view path,
                   const std::optional<Credentials>& credentials, std::string_view client_address);

// Whether an address matches one "ips" entry: an address, or a network in CIDR form.
// IPv4 addresses written as IPv6 (::ffff:a.b.c.d) match their IPv4 form.
bool address_matches(std::string_view client_address, std::string_view entry);

}  // namespace standin
