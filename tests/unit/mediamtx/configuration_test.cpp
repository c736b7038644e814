// build_mediamtx_config on our template and on small templates that show one rule each,
// and the writing of the file.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "mediamtx/configuration.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"

namespace xelvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Every stock line the build edits, the authentication section with its end marker, and
// the catch-all path entry.
const std::string kMinimalTemplate =
    "playback: false\napi: false\napiAddress: :9997\nplaybackAddress: :9996\n"
    "rtsp: true\nrtmp: true\nhls: true\nsrt: true\nmoq: true\n"
    "webrtcAddress: :8889\nwebrtcLocalUDPAddress: :8189\n"
    "record: false\nrecordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f\n"
    "recordSegmentDuration: 1h\n"
    "authInternalUsers:\n- user: any\n\n"
    "###############################################\n# Global settings -> Control API\n"
    "paths:\n  all_others:\n";

// The port texts reach the configuration as they are, sign included: "+8889" becomes ":+8889" in
// both WebRTC addresses. The number 10097 goes into apiAddress and "9996" into playbackAddress.
// The directory is the one value a test can change here; others build the whole struct themselves.
ValidatedServerSettings settings(std::string directory = "/home/u/Videos/rec") {
  return {10'000'000'000, "10m", 10097, "+8889", "9996", directory};
}

// Holds both keys fixed, so that a test varies only the template or the settings. Tests about the
// keys call build_mediamtx_config directly.
std::expected<std::string, std::string> build(
    const std::string& text, const ValidatedServerSettings& validated = settings()) {
  return build_mediamtx_config(text, validated, "Basic d2ViOnJlYWQtc2VjcmV0",
                               "Basic ZXh0OnB1Ymxpc2gtc2VjcmV0");
}

// Changes only the first occurrence, and gives the text back unchanged when `from` isn't in it.
// `from` therefore has to match the template exactly, line end included where one is given.
std::string replaced(std::string text, const std::string& from, const std::string& to) {
  const std::size_t at = text.find(from);
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(ConfigurationTest, OurTemplateBecomesTheExpectedConfiguration) {
  auto text = read_mediamtx_template(kTemplate);
  ASSERT_TRUE(text) << text.error();
  auto config = build(*text);
  ASSERT_TRUE(config) << config.error();

  // The line feed at the front pins each setting to the start of its line, with its indent.
  // Without it, "api: true" would also be found at the end of a longer key. The three record
  // settings are indented in this template, and the build must keep that.
  for (const char* line :
       {"\nplayback: true\n", "\napi: true\napiAddress: 127.0.0.1:10097\n",
        "\nplaybackAddress: :9996\n",
        "\nrtsp: false\nrtmp: false\nhls: false\nsrt: false\nmoq: false\n",
        "\nwebrtcAddress: :+8889\nwebrtcLocalUDPAddress: :+8889\n", "\n  record: true\n",
        "\n  recordPath: \"/home/u/Videos/rec/%path/%Y-%m-%d_%H-%M-%S-%f\"\n",
        "\n  recordSegmentDuration: 10m\n"}) {
    EXPECT_THAT(*config, HasSubstr(line));
  }
  // The expected text runs on into the section marker, so the new users must replace the whole
  // stock list and stop right before the marker. The passwords appear only as SHA-256 digests. The
  // publishing user may do nothing but publish, while the other may read, play back and call the
  // API, the last without a path.
  const std::string users =
      "authInternalUsers:\n"
      "  - user: \"ext\"\n    pass: \"sha256:ulCcQHsVacbyrTdivTwTqIaOPV9jFW+BOHVLkt7OC+U=\"\n    "
      "ips: []\n    permissions:\n"
      "      - action: publish\n        path: dozuzuz\n"
      "  - user: \"web\"\n    pass: \"sha256:8P1sCUBcttNwfQQGfYUJy5JOYq5m+gIGfCvEZ7DXIeQ=\"\n    "
      "ips: []\n    permissions:\n"
      "      - action: read\n        path: dozuzuz\n"
      "      - action: playback\n        path: dozuzuz\n"
      "      - action: api\n"
      "###############################################\n"
      "# Global settings -> Control API\n";
  EXPECT_THAT(*config, HasSubstr(users));
  EXPECT_THAT(*config, Not(HasSubstr("user: any")));
  // The new entry has to stand directly before the catch-all, after the comment that belongs to
  // the stock file.
  EXPECT_THAT(*config,
              HasSubstr("paths:\n"
                        "  # Every path that has no entry of its own.\n"
                        "  dozuzuz:\n    source: publisher\n    record: true\n"
                        "    recordPath: \"/home/u/Videos/rec/%path/%Y-%m-%d_%H-%M-%S-%f\"\n"
                        "    recordDeleteAfter: 0s\n"
                        "  all_others:\n"));
  // MediaMTX's own deletion stays on by default, as in the stock file; only our path
  // turns it off.
  EXPECT_THAT(*config, HasSubstr("\n  recordDeleteAfter: 1d\n"));
}

// Every byte of the result, with ports that differ from the stock ones so that each swap
// shows on its own line.
TEST(ConfigurationTest, MinimalTemplateBecomesExactlyThisText) {
  // Passed in place of settings() because its playback port, 9996, equals the stock one: a build
  // that left that line alone would still look right. The comparison also shows that the blank
  // line after the stock user list goes with the list.
  auto config = build(kMinimalTemplate,
                      {10'000'000'000, "10m", 10097, "+8889", "+19996", "/home/u/Videos/rec"});
  ASSERT_TRUE(config) << config.error();
  EXPECT_EQ(
      *config,
      "playback: true\napi: true\napiAddress: 127.0.0.1:10097\nplaybackAddress: :+19996\n"
      "rtsp: false\nrtmp: false\nhls: false\nsrt: false\nmoq: false\n"
      "webrtcAddress: :+8889\nwebrtcLocalUDPAddress: :+8889\n"
      "record: true\nrecordPath: \"/home/u/Videos/rec/%path/%Y-%m-%d_%H-%M-%S-%f\"\n"
      "recordSegmentDuration: 10m\n"
      "authInternalUsers:\n"
      "  - user: \"ext\"\n    pass: \"sha256:ulCcQHsVacbyrTdivTwTqIaOPV9jFW+BOHVLkt7OC+U=\"\n    "
      "ips: []\n    permissions:\n"
      "      - action: publish\n        path: dozuzuz\n"
      "  - user: \"web\"\n    pass: \"sha256:8P1sCUBcttNwfQQGfYUJy5JOYq5m+gIGfCvEZ7DXIeQ=\"\n    "
      "ips: []\n    permissions:\n"
      "      - action: read\n        path: dozuzuz\n"
      "      - action: playback\n        path: dozuzuz\n"
      "      - action: api\n"
      "###############################################\n# Global settings -> Control API\n"
      "paths:\n"
      "  dozuzuz:\n    source: publisher\n    record: true\n"
      "    recordPath: \"/home/u/Videos/rec/%path/%Y-%m-%d_%H-%M-%S-%f\"\n"
      "    recordDeleteAfter: 0s\n"
      "  all_others:\n");
}

TEST(ConfigurationTest, EachMissingStockTextNamesItself) {
  // The first text is what the test takes out, the second what the error must name. They differ
  // where the build looks for more or reports less than was removed: the record path is reported
  // with its full stock pattern, the segment duration by its key alone.
  const std::vector<std::pair<std::string, std::string>> removals = {
      {"playback: false", "playback: false"},
      {"api: false", "api: false"},
      {"apiAddress: :9997", "apiAddress: :9997"},
      {"rtsp: true", "rtsp: true"},
      {"webrtcLocalUDPAddress: :8189", "webrtcLocalUDPAddress: :8189"},
      {"recordPath: ./recordings/", "recordPath: ./recordings/%path/%Y-%m-%d_%H-%M-%S-%f"},
      {"recordSegmentDuration: 1h", "recordSegmentDuration"},
  };
  for (const auto& [stock, named] : removals) {
    EXPECT_EQ(build(replaced(kMinimalTemplate, stock, "gone: x")),
              std::unexpected("MediaMTX template is missing expected setting: " + named))
        << stock;
  }
  // A template that already has the panel's value is refused all the same.
  EXPECT_EQ(build(replaced(kMinimalTemplate, "rtsp: true", "rtsp: false")),
            std::unexpected("MediaMTX template is missing expected setting: rtsp: true"));
  // The header must be followed directly by its line end, so an empty inline list counts as no
  // section at all.
  EXPECT_EQ(build(replaced(kMinimalTemplate, "authInternalUsers:\n", "authInternalUsers: []\n")),
            std::unexpected("MediaMTX template is missing internal authentication settings"));
  // Here the section's start is found but not the marker that ends it, which has a message of its
  // own.
  EXPECT_EQ(build(replaced(kMinimalTemplate, "-> Control API", "-> API")),
            std::unexpected("MediaMTX template has an unexpected authentication section"));
}

TEST(ConfigurationTest, TemplateProblemsComeBeforeKeyProblemsAndTheExtensionKeyFirst) {
  // All three inputs are wrong at once, so the message shows which check comes first.
  const std::string broken = replaced(kMinimalTemplate, "hls: true", "");
  EXPECT_EQ(build_mediamtx_config(broken, settings(), "Basic x", "Bearer y"),
            std::unexpected("MediaMTX template is missing expected setting: hls: true"));
  // The first key does name the Basic scheme, so this message can only be about the second one,
  // the extension's. That key is therefore checked before the first key is decoded.
  EXPECT_EQ(build_mediamtx_config(kMinimalTemplate, settings(), "Basic !", "Bearer y"),
            std::unexpected("Authorization keys must use the Basic scheme"));
  // With the second key in order, the fault in the first one comes to light.
  EXPECT_EQ(build_mediamtx_config(kMinimalTemplate, settings(), "Basic !", "Basic ZXh0OnA="),
            std::unexpected("Authorization key is not valid base64"));
}

TEST(ConfigurationTest, OnlyTheFirstOccurrenceChanges) {
  // The added line stands after the paths section, so the stock line near the top is found first
  // and the later one must survive as it is.
  auto config = build(kMinimalTemplate + "api: false\n");
  ASSERT_TRUE(config);
  EXPECT_THAT(*config, HasSubstr("\napi: true\n"));
  EXPECT_THAT(*config, HasSubstr("all_others:\napi: false\n"));
}

TEST(ConfigurationTest, SegmentDurationKeepsIndentAndLineEnding) {
  // Only the value may change. Rewriting the whole line would lose the four spaces, which carry
  // meaning in YAML, or the carriage return.
  auto config = build(replaced(kMinimalTemplate, "recordSegmentDuration: 1h\n",
                               "    recordSegmentDuration: 1h\r\n"));
  ASSERT_TRUE(config);
  EXPECT_THAT(*config, HasSubstr("\n    recordSegmentDuration: 10m\r\n"));
}

TEST(ConfigurationTest, SegmentDurationChangesWhereTheLineWasFound) {
  // The commented line holds the same text and comes first, so replacing the first match in the
  // whole file would change the comment and leave the real setting at 1h.
  auto config = build(replaced(kMinimalTemplate, "recordSegmentDuration: 1h\n",
                               "# stock: recordSegmentDuration: 1h\nrecordSegmentDuration: 1h\n"));
  ASSERT_TRUE(config);
  EXPECT_THAT(*config,
              HasSubstr("\n# stock: recordSegmentDuration: 1h\nrecordSegmentDuration: 10m\n"));
}

TEST(ConfigurationTest, CarriageReturnLineEndsBreakTheAuthenticationSearch) {
  std::string crlf;
  // No single setting contains a line end, so this leaves those texts intact. What no longer
  // matches is text that reaches across a line end, such as the authentication header followed
  // directly by a line feed.
  for (char c : kMinimalTemplate) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  EXPECT_EQ(build(crlf),
            std::unexpected("MediaMTX template is missing internal authentication settings"));
}

TEST(ConfigurationTest, StreamPathEntryGoesBeforeEveryCatchAllOrNowhere) {
  // A template without the catch-all isn't an error: the build succeeds and simply adds no entry.
  auto none = build(replaced(kMinimalTemplate, "  all_others:\n", "  others:\n"));
  ASSERT_TRUE(none);
  EXPECT_THAT(*none, Not(HasSubstr("dozuzuz:")));

  auto twice = build(kMinimalTemplate + "more:\n  all_others:\n");
  ASSERT_TRUE(twice);
  const std::string entry = "  dozuzuz:\n    source: publisher\n";
  // The second search starts one character after the first hit, so it succeeds only if there is
  // another entry. If there were none at all, npos + 1 wraps round to 0, the search runs from the
  // start and the check still fails.
  EXPECT_EQ(twice->find(entry, twice->find(entry) + 1) != std::string::npos, true);
}

TEST(ConfigurationTest, QuotesAndBackslashesAreEscapedInsideTheQuotes) {
  // The result is only the inside of the quoted text; the caller adds the surrounding quotes. The
  // quote and the backslash each gain a backslash, so five characters become seven.
  EXPECT_EQ(quote_yaml(R"(a"b\c)"), R"(a\"b\\c)");
  auto config = build(kMinimalTemplate, settings(R"(/data/say "hi"\x)"));
  ASSERT_TRUE(config);
  EXPECT_THAT(*config,
              HasSubstr(R"(recordPath: "/data/say \"hi\"\\x/%path/%Y-%m-%d_%H-%M-%S-%f")"));
  auto keys =
      build_mediamtx_config(kMinimalTemplate, settings(), "Basic d2ViOnJlXGFk", "Basic ZVxcdDpw");
  ASSERT_TRUE(keys);
  // In a raw string each backslash stands for itself: the four expected here are two in the user
  // name, each doubled once. Escaping twice would give eight.
  EXPECT_THAT(*keys, HasSubstr(R"(- user: "e\\\\t")"));
  // The password is hashed before it is quoted; base64 needs no escaping.
  EXPECT_THAT(*keys, HasSubstr(R"(pass: "sha256:GcG2UKaQZY3EUSnXbIAmbFErG+5coxhy1OBiN/Lk8u4=")"));
}

TEST(ConfigurationTest, TemplateThatIsNotUtf8IsRefused) {
  TempDir dir;
  // The byte 0xff can't occur anywhere in UTF-8, so this one character spoils the file.
  write_file(dir.path() / "bad.yml", "api: \xff\n");
  EXPECT_EQ(
      read_mediamtx_template(dir.path() / "bad.yml"),
      std::unexpected("Could not read MediaMTX configuration: stream did not contain valid UTF-8"));
  EXPECT_EQ(read_mediamtx_template(dir.path() / "none.yml"),
            std::unexpected(
                "Could not read MediaMTX configuration: No such file or directory (os error 2)"));
}

TEST(ConfigurationTest, WritingReplacesLinksAndFilesWithAPrivateFile) {
  TempDir dir;
  const std::filesystem::path victim = dir.path() / "victim";
  const std::filesystem::path config = dir.path() / "olvane-mediamtx-1.yml";
  write_file(victim, "keep me");
  // The link sits at the very path to be written, so opening it in the ordinary way would
  // overwrite the victim.
  std::filesystem::create_symlink(victim, config);

  ASSERT_TRUE(write_mediamtx_config(config, "first\n"));
  EXPECT_EQ(read_file(victim), "keep me");
  struct stat info;
  // stat would follow a link and describe the victim, hiding a link that was still in place.
  ASSERT_EQ(::lstat(config.c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 07777, 0600u);

  // Writing again over the file from the first call must work too, and must leave none of the
  // earlier text.
  ASSERT_TRUE(write_mediamtx_config(config, "second\n"));
  EXPECT_EQ(read_file(config), "second\n");

  // The writer doesn't create missing folders; it passes on the system's error.
  const auto missing = write_mediamtx_config(dir.path() / "no/such/dir.yml", "x");
  EXPECT_EQ(missing, std::unexpected("Could not write MediaMTX configuration: No such file or "
                                     "directory (os error 2)"));
}

}  // namespace
}  // namespace xelvo::testing
