/*
 * Checks how a client is let in: an Authorization header becomes credentials, and credentials,
 * action, path and client address are weighed against the configured users. The first tests take
 * header parsing and address matching alone. The later ones call is_authorized with user lists
 * from a generated configuration, from a hand-built vector and from the template in resources. The
 * tests share no state, and the tables name the failing row in their message.
 */
#include "standin/auth.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin_test_support.hpp"

namespace standin {
namespace {

TEST(AuthTest, ParsesBasicAuthorization) {
  // "user:pa:ss" and "user:" in base64.
  auto credentials = parse_basic_authorization("Basic dXNlcjpwYTpzcw==");
  // ASSERT stops the test here, because the next lines dereference the result and an empty one has
  // no credentials to read.
  ASSERT_TRUE(credentials);
  EXPECT_EQ(credentials->user, "user");
  // The split is at the first colon, so "user:pa:ss" gives the user "user" and keeps the second
  // colon in the password.
  EXPECT_EQ(credentials->pass, "pa:ss");
  auto empty_pass = parse_basic_authorization("Basic dXNlcjo=");
  ASSERT_TRUE(empty_pass);
  EXPECT_EQ(empty_pass->pass, "");
  // Refused here are a missing scheme or payload, other schemes, "user" encoded without a colon,
  // base64 without its "==" padding, and base64 with a space inside.
  for (const char* bad : {"", "Basic", "Basic ", "Bearer abc", "Digest dXNlcjpwYTpzcw==",
                          "Basic dXNlcg==", "Basic dXNlcjpwYTpzcw", "Basic dXNl cjpw"}) {
    EXPECT_FALSE(parse_basic_authorization(bad)) << bad;
  }
  // Other letter cases of the scheme, and the bearer form of desktop WHIP publishers.
  for (const char* good : {"basic dXNlcjpwYTpzcw==", "BASIC dXNlcjpwYTpzcw==",
                           "Basic  dXNlcjpwYTpzcw==", "Bearer user:pa:ss", "bearer user:pa:ss"}) {
    auto parsed = parse_basic_authorization(good);
    ASSERT_TRUE(parsed) << good;
    EXPECT_EQ(parsed->user, "user") << good;
    EXPECT_EQ(parsed->pass, "pa:ss") << good;
  }
}

TEST(AuthTest, MatchesAddressesAndNetworks) {
  struct Case {
    const char* client;
    const char* entry;
    bool matches;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", true},
      {"::ffff:127.0.0.1", "127.0.0.1", true},
      {"127.0.0.2", "127.0.0.1", false},
      {"::1", "::1", true},
      {"::1", "127.0.0.1", false},
      {"10.1.2.3", "10.0.0.0/8", true},
      {"11.1.2.3", "10.0.0.0/8", false},
      {"fd00::5", "fd00::/8", true},
      {"not an address", "10.0.0.0/8", false},
      {"10.1.2.3", "garbage", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(address_matches(c.client, c.entry), c.matches) << c.client << " in " << c.entry;
  }
}

Credentials basic(const std::string& user, const std::string& pass) {
  return {user, pass};
}

TEST(AuthTest, GeneratedUsersHoldExactlyTheirPermissions) {
  auto config = parse_config(generated_config({}));
  ASSERT_TRUE(config) << config.error();
  const auto& users = config->users;
  const auto publisher = basic("extension", "extension-password");
  const auto reader = basic("web", "web-password");
  struct Case {
    const char* what;
    Action action;
    const char* path;
    std::optional<Credentials> credentials;
    bool allowed;
  };
  const Case cases[] = {
      {"publisher publishes", Action::publish, "dozuzuz", publisher, true},
      {"publisher elsewhere", Action::publish, "other", publisher, false},
      {"publisher reads", Action::read, "dozuzuz", publisher, false},
      {"publisher uses the API", Action::api, "", publisher, false},
      {"reader reads", Action::read, "dozuzuz", reader, true},
      {"reader plays back", Action::playback, "dozuzuz", reader, true},
      {"reader plays back elsewhere", Action::playback, "other", reader, false},
      {"reader uses the API", Action::api, "", reader, true},
      {"reader publishes", Action::publish, "dozuzuz", reader, false},
      {"wrong password", Action::api, "", basic("web", "web-passwordx"), false},
      {"password prefix", Action::api, "", basic("web", "web-passwor"), false},
      {"swapped passwords", Action::read, "dozuzuz", basic("web", "extension-password"), false},
      {"no credentials", Action::read, "dozuzuz", std::nullopt, false},
      {"unknown user", Action::api, "", basic("any", ""), false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_authorized(users, c.action, c.path, c.credentials, "192.0.2.7"), c.allowed)
        << c.what;
  }
}

// "sha256:" + base64 of the SHA-256 of "read-secret", as the control panel writes it.
TEST(AuthTest, HashedAndPlainPasswordsAreBothChecked) {
  // Builds a list with one user "web" whose single permission is the API. The empty address list
  // sets no limit on the client, so the password alone decides the result.
  const auto user_with = [](std::string pass) {
    return std::vector<User>{User{"web", std::move(pass), {}, {Permission{Action::api, {}}}}};
  };
  const std::string hashed = "sha256:8P1sCUBcttNwfQQGfYUJy5JOYq5m+gIGfCvEZ7DXIeQ=";
  struct Case {
    std::string configured;
    std::string offered;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {hashed, "read-secret", true},
      {hashed, "read-secreT", false},
      {hashed, "", false},
      // The hash itself is not a password.
      {hashed, hashed, false},
      {hashed, "8P1sCUBcttNwfQQGfYUJy5JOYq5m+gIGfCvEZ7DXIeQ=", false},
      {"read-secret", "read-secret", true},
      {"read-secret", "read-secre", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(is_authorized(user_with(c.configured), Action::api, "", basic("web", c.offered),
                            "127.0.0.1"),
              c.allowed)
        << c.configured << " / " << c.offered;
  }
}

TEST(AuthTest, TemplateUsersAreLimitedToThisComputer) {
  auto config = load_config(XELVO_SOURCE_DIR "/resources/mediamtx.yml");
  ASSERT_TRUE(config) << config.error();
  const auto& users = config->users;
  for (Action action : {Action::publish, Action::read, Action::playback, Action::api}) {
    EXPECT_TRUE(is_authorized(users, action, "dozuzuz", std::nullopt, "127.0.0.1"))
        << action_name(action);
    EXPECT_TRUE(is_authorized(users, action, "dozuzuz", basic("x", "y"), "::1"))
        << action_name(action);
    EXPECT_FALSE(is_authorized(users, action, "dozuzuz", std::nullopt, "192.0.2.7"))
        << action_name(action);
  }
}

}  // namespace
}  // namespace standin
