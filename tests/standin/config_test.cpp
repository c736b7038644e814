#include "standin/config.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "standin_test_support.hpp"

namespace standin {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::minutes;
using std::chrono::seconds;

// Pins the values in the template, so a changed default in that file shows up here. The API and
// playback servers are off, yet their addresses are still read.
TEST(ConfigTest, ReadsTheUntouchedTemplate) {
  auto config = load_config(XELVO_SOURCE_DIR "/resources/mediamtx.yml");
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->api);
  EXPECT_FALSE(config->playback);
  EXPECT_TRUE(config->webrtc);
  EXPECT_EQ(config->webrtc_address.port, 8889u);
  // An address written as a bare port leaves the host empty.
  EXPECT_EQ(config->webrtc_address.host, "");
  EXPECT_EQ(config->api_address.port, 9997u);
  // The size is asserted before indexing, since an EXPECT would go on and read past the end of a
  // shorter vector.
  ASSERT_EQ(config->users.size(), 2u);
  EXPECT_EQ(config->users[0].user, "any");
  EXPECT_EQ(config->users[0].pass, "");
  EXPECT_EQ(config->users[0].ips, (std::vector<std::string>{"127.0.0.1", "::1"}));
  ASSERT_EQ(config->users[0].permissions.size(), 3u);
  EXPECT_EQ(config->users[1].permissions[0].action, Action::api);
  EXPECT_FALSE(config->path_defaults.record);
  // The durations are compared by length and not by unit, as std::chrono converts hours and
  // microseconds to a common type.
  EXPECT_EQ(config->path_defaults.record_segment_duration, hours(1));
  EXPECT_EQ(config->path_defaults.record_delete_after, hours(24));
  ASSERT_EQ(config->paths.size(), 1u);
  EXPECT_EQ(config->paths[0].name, "all_others");
}

// Sends awkward values through generated_config and back through parse_config. The folder holds a
// space, a double quote and a backslash, and must come back byte for byte, so the quoting on the
// writing side has to agree with the YAML reader.
TEST(ConfigTest, ReadsAGeneratedConfiguration) {
  const std::string text = generated_config({.api_port = 10097,
                                             .playback_port = "+09996",
                                             .webrtc_port = "8889",
                                             .output_dir = "/home/u/Vid \"eo\\s",
                                             .segment = "10m",
                                             .publisher = {"ext", "p:w\\d"},
                                             .reader = {"web", "secret"}});
  auto config = parse_config(text);
  ASSERT_TRUE(config) << config.error() << "\n" << text;
  EXPECT_TRUE(config->api);
  EXPECT_EQ(config->api_address.host, "127.0.0.1");
  EXPECT_EQ(config->api_address.port, 10097u);
  // The port was given as "+09996": the sign and the leading zero are accepted, and the number is
  // read as decimal 9996.
  EXPECT_EQ(config->playback_address.port, 9996u);
  // The one WebRTC port setting, 8889, also ends up as the port of the local UDP address.
  EXPECT_EQ(config->webrtc_local_udp_address.port, 8889u);
  ASSERT_EQ(config->users.size(), 2u);
  EXPECT_EQ(config->users[0].user, "ext");
  // The publisher's password went in as plain text and is read back in its "sha256:" form. The
  // parser keeps that text as it stands; hashing the offered password is left to the authorization
  // check.
  EXPECT_EQ(config->users[0].pass, "sha256:BCHSBKjtZJlrRMzykCGzRvuCxWWBxgrXyJ7njgCkmNk=");
  EXPECT_TRUE(config->users[0].ips.empty());
  ASSERT_EQ(config->users[1].permissions.size(), 3u);
  EXPECT_EQ(config->users[1].permissions[1].action, Action::playback);
  EXPECT_EQ(config->users[1].permissions[1].path, "dozuzuz");
  // An absent path differs from an empty one: this permission is not tied to a path, unlike the
  // playback permission before it.
  EXPECT_FALSE(config->users[1].permissions[2].path.has_value());
  EXPECT_EQ(config->path_defaults.record_segment_duration, minutes(10));
  const PathEntry* path = find_path(*config, "dozuzuz");
  ASSERT_NE(path, nullptr);
  EXPECT_EQ(path->name, "dozuzuz");
  EXPECT_TRUE(path->settings.record);
  // The recording pattern is the output folder followed by %path and the time fields. The
  // placeholders are still unexpanded at this stage.
  EXPECT_EQ(path->settings.record_path, "/home/u/Vid \"eo\\s/%path/%Y-%m-%d_%H-%M-%S-%f");
  EXPECT_EQ(path->settings.record_segment_duration, minutes(10));
  EXPECT_EQ(path->settings.record_delete_after, microseconds(0));
  // A name without an entry of its own falls back to all_others, so the lookup gives that entry
  // and not null.
  const PathEntry* other = find_path(*config, "other");
  ASSERT_NE(other, nullptr);
  EXPECT_EQ(other->name, "all_others");
}

// Each case changes one line of a valid configuration; the error names the key.
struct BadCase {
  const char* what;
  const char* yaml;
  // A fragment to look for in the error, not the whole text, so the rest of the wording may change
  // without touching the table.
  const char* message;
};

// Covers YAML syntax, unknown keys at several depths, wrong types, numeric limits and required
// fields. List items are named by a zero-based index, as in
// authInternalUsers[0].permissions[0].action. A bare "record" at the top level is an unknown
// setting, because it belongs under pathDefaults or a path. Limits are probed just outside:
// 24h0m1s is one second over the longest segment. The record path without %f is refused even
// though recording is off, so the pattern is checked regardless of that switch.
TEST(ConfigTest, RefusesBadFilesNamingTheKey) {
  const BadCase cases[] = {
      {"not YAML", "api: [true\n", "not valid YAML at line"},
      {"tab indentation", "paths:\n\tall_others:\n", "not valid YAML"},
      {"unknown top-level key", "apii: true\n", "key \"apii\": unknown setting"},
      {"unknown path default", "pathDefaults:\n  recordFoo: 1\n",
       "key \"pathDefaults.recordFoo\": unknown setting"},
      {"unknown path key", "paths:\n  cam:\n    sauce: publisher\n",
       "key \"paths.cam.sauce\": unknown setting"},
      {"unknown user key", "authInternalUsers:\n- user: a\n  password: b\n",
       "key \"authInternalUsers[0].password\": unknown setting"},
      {"bool of wrong type", "api: 3\n", "key \"api\": expected true or false, got \"3\""},
      {"bool as list", "record: [true]\n", "key \"record\": unknown setting"},
      {"path record as list", "pathDefaults:\n  record: [true]\n",
       "key \"pathDefaults.record\": expected true or false, got a list"},
      {"address as list", "apiAddress: [1]\n", "key \"apiAddress\": expected an address"},
      {"port out of range", "webrtcAddress: :70000\n",
       "key \"webrtcAddress\": expected an address"},
      {"port zero", "playbackAddress: :0\n", "key \"playbackAddress\""},
      {"port not a number", "webrtcLocalUDPAddress: :x1\n", "key \"webrtcLocalUDPAddress\""},
      {"bad duration", "pathDefaults:\n  recordSegmentDuration: soon\n",
       "key \"pathDefaults.recordSegmentDuration\": expected a duration"},
      {"zero duration", "pathDefaults:\n  recordSegmentDuration: 0s\n",
       "key \"pathDefaults.recordSegmentDuration\": must be longer than zero"},
      {"segment over a day", "pathDefaults:\n  recordSegmentDuration: 24h0m1s\n",
       "key \"pathDefaults.recordSegmentDuration\": must not be longer than 24h"},
      {"path segment over a day", "paths:\n  cam:\n    recordSegmentDuration: 2d\n",
       "key \"paths.cam.recordSegmentDuration\": must not be longer than 24h"},
      {"record path without the path", "pathDefaults:\n  recordPath: ./r/%Y-%m-%d_%H-%M-%S-%f\n",
       "key \"pathDefaults.recordPath\": \"./r/%Y-%m-%d_%H-%M-%S-%f\" lacks %path"},
      {"record path without the day", "paths:\n  cam:\n    recordPath: ./%path/%Y-%m_%H-%M-%S-%f\n",
       "key \"paths.cam.recordPath\": \"./%path/%Y-%m_%H-%M-%S-%f\" lacks %d"},
      {"record path without seconds", "pathDefaults:\n  recordPath: ./%path/%Y-%m-%d_%H-%M-%f\n",
       "lacks %S"},
      {"record path without microseconds",
       "pathDefaults:\n  record: false\n  recordPath: ./%path/%Y-%m-%d_%H-%M-%S\n", "lacks %f"},
      {"ips not a list", "authInternalUsers:\n- user: a\n  ips: 127.0.0.1\n",
       "key \"authInternalUsers[0].ips\": expected a list"},
      {"unknown action", "authInternalUsers:\n- user: a\n  permissions:\n  - action: metrics\n",
       "key \"authInternalUsers[0].permissions[0].action\": expected publish, read, playback or "
       "api"},
      {"permission without action", "authInternalUsers:\n- user: a\n  permissions:\n  - path: x\n",
       "key \"authInternalUsers[0].permissions[0].action\": missing"},
      {"argon2 password", "authInternalUsers:\n- user: a\n  pass: argon2:$argon2id$v=19$m=4096\n",
       "key \"authInternalUsers[0].pass\": argon2 hashes are not supported"},
      {"user without name", "authInternalUsers:\n- pass: a\n",
       "key \"authInternalUsers[0].user\": missing"},
      {"users not a list", "authInternalUsers: a\n", "key \"authInternalUsers\": expected a list"},
      {"paths not a mapping", "paths: [a]\n", "key \"paths\": expected a mapping"},
      {"regex path", "paths:\n  ~^cam$:\n", "key \"paths.~^cam$\": regular-expression"},
      {"other record format", "pathDefaults:\n  recordFormat: mpegts\n",
       "key \"pathDefaults.recordFormat\": expected one of fmp4"},
      {"unknown log level", "logLevel: loud\n", "key \"logLevel\""},
      {"document not a mapping", "- a\n- b\n", "key \"(document)\": expected a mapping"},
      {"ICE servers not a list", "webrtcICEServers2: stun:x\n",
       "key \"webrtcICEServers2\": expected a list"},
      {"ICE server without url", "webrtcICEServers2:\n- username: a\n",
       "key \"webrtcICEServers2[0].url\": missing"},
      {"unknown ICE server key", "webrtcICEServers2:\n- url: stun:x\n  secret: a\n",
       "key \"webrtcICEServers2[0].secret\": unknown setting"},
  };
  for (const auto& bad : cases) {
    auto config = parse_config(bad.yaml);
    // A wrongly accepted row ends the test here, since the lines below read an error that would
    // not exist. A wrong message is just noted, and the remaining rows still run.
    ASSERT_FALSE(config) << bad.what;
    EXPECT_NE(config.error().find(bad.message), std::string::npos)
        << bad.what << ": " << config.error();
    // The error must stay on one line, including those for broken YAML.
    EXPECT_EQ(config.error().find('\n'), std::string::npos) << bad.what;
  }
}

// The limit on segment length is inclusive: exactly 24h passes, while one second more is refused
// in the table above. The record path needs its placeholders to be present but not in a set order,
// so here the microseconds come first and %path last.
TEST(ConfigTest, AcceptsADayLongSegmentAndFieldsInAnyOrder) {
  auto config = parse_config(
      "pathDefaults:\n  recordSegmentDuration: 24h\n"
      "  recordPath: /r/%f-%S-%M-%H-%d-%m-%Y/%path\n");
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(config->path_defaults.record_segment_duration, hours(24));
}

// The two entries show the smallest form, a url alone, and the full one. A missing username is
// read as an empty string, and clientOnly is an accepted key.
TEST(ConfigTest, ReadsTheIceServersClientsAreTold) {
  auto config = parse_config(
      "webrtcICEServers2:\n- url: stun:stun.example.org:3478\n- url: turn:turn.example.org:3478\n"
      "  username: u\n  password: p\n  clientOnly: true\n");
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->webrtc_ice_servers.size(), 2u);
  EXPECT_EQ(config->webrtc_ice_servers[0].url, "stun:stun.example.org:3478");
  EXPECT_EQ(config->webrtc_ice_servers[0].username, "");
  EXPECT_EQ(config->webrtc_ice_servers[1].username, "u");
  EXPECT_EQ(config->webrtc_ice_servers[1].password, "p");
  // An empty list is valid and means no servers, in contrast to a plain string, which is refused.
  EXPECT_TRUE(parse_config("webrtcICEServers2: []\n")->webrtc_ice_servers.empty());
}

// The paths stand before pathDefaults on purpose: a reader that filled entries in file order would
// give them the built-in defaults. "kept" overrides the deletion time with 0s and still inherits
// the 10m segment, so a zero counts as a value that was set. "cam" has no body at all and takes
// both values from the defaults, 90m and 10m.
TEST(ConfigTest, APathEntryStartsFromThePathDefaultsWhereverTheyStand) {
  auto config = parse_config(
      "paths:\n  kept:\n    recordDeleteAfter: 0s\n  cam:\n"
      "pathDefaults:\n  recordDeleteAfter: 90m\n  recordSegmentDuration: 10m\n");
  ASSERT_TRUE(config) << config.error();
  ASSERT_EQ(config->paths.size(), 2u);
  EXPECT_EQ(config->paths[0].settings.record_delete_after, microseconds::zero());
  EXPECT_EQ(config->paths[0].settings.record_segment_duration, minutes(10));
  EXPECT_EQ(config->paths[1].settings.record_delete_after, minutes(90));
}

// Empty text is no error, unlike a document that is a list. WebRTC is on without being asked for,
// and the user list is empty.
TEST(ConfigTest, AnEmptyFileMeansEveryDefault) {
  auto config = parse_config("");
  ASSERT_TRUE(config) << config.error();
  EXPECT_TRUE(config->webrtc);
  EXPECT_TRUE(config->users.empty());
}

// The whole message is compared, including the path, the system's text for the missing file and
// its error number, so a change in this wording must be made here too.
TEST(ConfigTest, AMissingFileIsAnError) {
  auto config = load_config("/nonexistent/standin.yml");
  ASSERT_FALSE(config);
  EXPECT_EQ(config.error(),
            "could not read configuration /nonexistent/standin.yml: No such file or directory "
            "(os error 2)");
}

TEST(ConfigTest, RefusesAFileLargerThanAnyConfiguration) {
  const auto dir = make_temp_dir("config-size");
  const auto file = dir / "huge.yml";
  // The padding is one long YAML comment of 2097152 characters, so the file would be valid apart
  // from its size, twice the 1048576 byte limit. The stream is a temporary that is closed at the
  // end of this statement, so the content is on disk before load_config opens the file.
  std::ofstream(file) << "logLevel: info\n" << std::string(2 * 1024 * 1024, '#') << "\n";
  auto config = load_config(file.string());
  // The folder is removed before the assertions, because a failing ASSERT returns from the test
  // and would leave it behind.
  std::filesystem::remove_all(dir);
  ASSERT_FALSE(config);
  EXPECT_NE(config.error().find("is larger than 1048576 bytes"), std::string::npos)
      << config.error();
}

// Units can be combined and are added up: 2d12h is 48 + 12 = 60 hours. A fraction is allowed, so
// 1.5s is 1500000 microseconds. A bare number is refused except for 0, which means the same in any
// unit. The long digit strings check for overflow: the first is about 1.2e29 microseconds, far
// beyond 64 bits, and the second, with hundreds of digits, exceeds even a double. Both must give
// no value and not a wrapped one.
TEST(ConfigTest, ParsesDurations) {
  const std::pair<const char*, std::optional<microseconds>> cases[] = {
      {"1h", hours(1)},
      {"5m", minutes(5)},
      {"1s", seconds(1)},
      {"1.5s", microseconds(1500000)},
      {"250ms", microseconds(250000)},
      {"1h30m", minutes(90)},
      {"1d", hours(24)},
      {"2d12h", hours(60)},
      {"0s", microseconds(0)},
      {"0", microseconds(0)},
      {"", std::nullopt},
      {"10", std::nullopt},
      {"m", std::nullopt},
      {"1x", std::nullopt},
      {"-1s", std::nullopt},
      {"123456789012345678901234s", std::nullopt},
      {"1234567890123456789012345678901234567890123456789012345678901234567890123456789012345678"
       "9012345678901234567890123456789012345678901234567890123456789012345678901234567890123456"
       "7890123456789012345678901234567890123456789012345678901234567890123456789012345678901234"
       "5678901234567890123456789012345678901234567890123456789012345678901234567890s",
       std::nullopt},
  };
  for (const auto& [text, expected] : cases) EXPECT_EQ(parse_duration(text), expected) << text;
}

// Path names become folder names below the recordings, hence the refusal of dot segments, empty
// segments, leading or trailing slashes and backslashes. A single slash between segments is fine,
// as in a/b. The percent sign is refused too, so a%2F cannot stand for a slash.
TEST(ConfigTest, AcceptsOnlyPathNamesThatStayInsideTheRecordings) {
  for (const char* good : {"dozuzuz", "cam-1", "a/b", "x.y_z~"}) {
    EXPECT_TRUE(is_valid_path_name(good)) << good;
  }
  for (const char* bad :
       {"", "..", ".", "../etc", "a/../b", "a//b", "/a", "a/", "a b", "a\\b", "a%2F", "a\nb"}) {
    EXPECT_FALSE(is_valid_path_name(bad)) << bad;
  }
  auto config = parse_config("paths:\n  all_others:\n");
  ASSERT_TRUE(config);
  // The all_others entry would take an unknown name, but the name is checked as well: "../x" gives
  // null where "x" finds the entry.
  EXPECT_EQ(find_path(*config, "../x"), nullptr);
  EXPECT_NE(find_path(*config, "x"), nullptr);
  // Names written in the configuration are held to the same rule, so a bad one fails the whole
  // parse.
  EXPECT_FALSE(parse_config("paths:\n  a/../b:\n"));
}

// The host is optional and the port is not. A sign and leading zeros are accepted, so :+8889 and
// :08889 both give 8889, but a sign without digits is not a port. An IPv6 host needs brackets: in
// ::1:9997 nothing tells the port from the address. The largest port is 65535, so :65536 is
// refused.
TEST(ConfigTest, ParsesListenAddresses) {
  struct Case {
    const char* text;
    bool valid;
    const char* host;
    unsigned port;
  };
  const Case cases[] = {
      {":8889", true, "", 8889},
      {"127.0.0.1:9997", true, "127.0.0.1", 9997},
      {":+8889", true, "", 8889},
      {":08889", true, "", 8889},
      {"[::1]:9997", true, "::1", 9997},
      {"::1:9997", false, "", 0},
      {"8889", false, "", 0},
      {":", false, "", 0},
      {":+", false, "", 0},
      {":65536", false, "", 0},
      {":-1", false, "", 0},
  };
  for (const auto& c : cases) {
    auto address = parse_listen_address(c.text);
    ASSERT_EQ(address.has_value(), c.valid) << c.text;
    // Refused texts have no host or port to compare, and dereferencing the empty result would be
    // undefined behaviour.
    if (!address) continue;
    EXPECT_EQ(address->host, c.host) << c.text;
    EXPECT_EQ(address->port, c.port) << c.text;
  }
}

// Without a choice both lists hold the single origin "*". Naming origins replaces that default and
// does not add to it, and the API and playback lists are kept apart, with the origins in the order
// written.
TEST(ConfigTest, ReadsTheOriginsAllowedToReadTheApiAndThePlaybackServer) {
  const std::string base = generated_config({});
  auto defaults = parse_config(base);
  ASSERT_TRUE(defaults) << defaults.error();
  EXPECT_EQ(defaults->api_allow_origins, std::vector<std::string>{"*"});
  EXPECT_EQ(defaults->playback_allow_origins, std::vector<std::string>{"*"});
  auto named =
      parse_config(base +
                   "apiAllowOrigins: ['https://a.example']\n"
                   "playbackAllowOrigins: ['https://a.example', 'http://localhost:8080']\n");
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(named->api_allow_origins, std::vector<std::string>{"https://a.example"});
  EXPECT_EQ(named->playback_allow_origins,
            (std::vector<std::string>{"https://a.example", "http://localhost:8080"}));
  // The star is quoted because a bare one starts an alias in YAML and would fail as a syntax
  // error. Quoted, it is a valid string, and the refusal comes from the setting wanting a list.
  auto wrong = parse_config(base + "playbackAllowOrigins: '*'\n");
  ASSERT_FALSE(wrong);
  EXPECT_NE(wrong.error().find("playbackAllowOrigins"), std::string::npos) << wrong.error();
}

}  // namespace
}  // namespace standin
