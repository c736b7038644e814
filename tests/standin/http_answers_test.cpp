/*
 * Calls the control API and the playback server as plain functions, with hand-built requests and
 * no sockets, and checks the status, headers and body they answer. The control API tests change a
 * PathRegistry between requests and read its state back as JSON. The playback tests write short
 * MP4 segments into a temporary directory named by the configuration, then list them or fetch
 * windows from them. Playback answers go through settle before their status is read, and a fetched
 * window's parts are joined by assemble. Two further tests check the parsing of durations and the
 * arithmetic of a window's end on their own.
 */
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "standin/control_api.hpp"
#include "standin/playback.hpp"
#include "standin/record_path.hpp"
#include "standin_test_support.hpp"

namespace standin {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// "web:web-password" and "extension:extension-password".
constexpr const char* kWebKey = "Basic d2ViOndlYi1wYXNzd29yZA==";
// A second user's key, which the tests use to show that a key for the wrong user gets the same 401
// as no key.
constexpr const char* kExtensionKey = "Basic ZXh0ZW5zaW9uOmV4dGVuc2lvbi1wYXNzd29yZA==";

// Leaves the method at its default and the query empty; callers add parameters afterwards. The
// host matters to playback, because the URLs in a listing are built on it.
HttpRequest get(const std::string& path, std::optional<std::string> authorization) {
  HttpRequest request;
  request.path = path;
  request.authorization = std::move(authorization);
  request.client_address = "127.0.0.1";
  request.host = "127.0.0.1:9996";
  return request;
}

// An RFC 3339 time as it stands in a query.
std::string query_escaped(const std::string& time) {
  std::string escaped;
  for (char c : time) {
    if (c == ':') {
      escaped += "%3A";
    } else if (c == '+') {
      // A bare plus sign in a query is commonly read as a blank, which would spoil a time with an
      // offset such as +01:00.
      escaped += "%2B";
    } else {
      escaped += c;
    }
  }
  return escaped;
}

SessionInfo session(const std::string& id) {
  SessionInfo info;
  info.id = id;
  return info;
}

class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A failed assertion here keeps the test body from running, so the tests can use config
    // without checking it again.
    auto parsed = parse_config(generated_config({}));
    ASSERT_TRUE(parsed) << parsed.error();
    config = *parsed;
  }
  Config config;
  PathRegistry registry;
};

TEST_F(ControlApiTest, RefusesMissingAndWrongKeysWithAChallenge) {
  // In turn: no key at all, another user's key, a key that does not match, and an empty header,
  // which must be refused like a missing one.
  for (auto key :
       {std::optional<std::string>(), std::optional<std::string>(kExtensionKey),
        std::optional<std::string>("Basic d2ViOndyb25n"), std::optional<std::string>("")}) {
    const HttpAnswer answer =
        answer_control_api(config, registry, get("/v3/paths/get/dozuzuz", key));
    EXPECT_EQ(answer.status, 401) << key.value_or("(none)");
    ASSERT_EQ(answer.headers.size(), 1u);
    EXPECT_EQ(answer.headers[0].first, "WWW-Authenticate");
    EXPECT_TRUE(answer.headers[0].second.starts_with("Basic "));
  }
}

TEST_F(ControlApiTest, AnswersNotFoundWhileNothingPublishes) {
  const HttpAnswer answer =
      answer_control_api(config, registry, get("/v3/paths/get/dozuzuz", kWebKey));
  EXPECT_EQ(answer.status, 404);
  EXPECT_EQ(answer.content_type, "application/json");
  // Bodies are compared as parsed JSON, so the order of keys and the spacing may change without
  // breaking the test.
  EXPECT_EQ(xelvo::Json::parse(answer.body),
            (xelvo::Json{{"status", "error"}, {"error", "path not found"}}));
  const HttpAnswer list = answer_control_api(config, registry, get("/v3/paths/list", kWebKey));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(xelvo::Json::parse(list.body),
            (xelvo::Json{{"pageCount", 1}, {"itemCount", 0}, {"items", xelvo::Json::array()}}));
  // Neither a longer word that begins with a known route nor a name with dots and slashes may fall
  // through to a real answer.
  EXPECT_EQ(answer_control_api(config, registry, get("/v3/paths/lists", kWebKey)).status, 404);
  EXPECT_EQ(answer_control_api(config, registry, get("/v3/paths/get/../x", kWebKey)).status, 404);
}

TEST_F(ControlApiTest, DescribesAPublishedPathWithItsReaders) {
  SessionInfo publisher;
  publisher.id = "pub-1";
  publisher.bytes_received = 1234;
  ASSERT_TRUE(registry.set_publisher("dozuzuz", publisher));
  // The first publisher keeps the path: a second one is turned away, and the source read back
  // below is still pub-1.
  EXPECT_FALSE(registry.set_publisher("dozuzuz", session("pub-2")));
  // Out of order, as readers come.
  registry.add_reader("dozuzuz", session("reader-2"));
  registry.add_reader("dozuzuz", session("reader-3"));
  registry.add_reader("dozuzuz", session("reader-1"));
  // The last argument counts bytes sent to that reader. The path reports the sum over its readers,
  // here 99 + 1 = 100, while the 1234 received comes from the publisher's own session.
  registry.add_bytes("dozuzuz", "reader-2", 0, 99);
  registry.add_bytes("dozuzuz", "reader-3", 0, 1);

  HttpAnswer answer = answer_control_api(config, registry, get("/v3/paths/get/dozuzuz", kWebKey));
  ASSERT_EQ(answer.status, 200);
  const auto body = xelvo::Json::parse(answer.body);
  EXPECT_EQ(body["name"], "dozuzuz");
  EXPECT_EQ(body["confName"], "dozuzuz");
  EXPECT_EQ(body["source"]["type"], "webRTCSession");
  EXPECT_EQ(body["source"]["id"], "pub-1");
  const xelvo::Json since = format_rfc3339(publisher.created);
  for (const char* flag : {"ready", "available", "online"}) EXPECT_EQ(body[flag], true) << flag;
  for (const char* time : {"readyTime", "availableTime", "onlineTime"}) {
    EXPECT_EQ(body[time], since) << time;
  }
  for (const char* received : {"bytesReceived", "inboundBytes"}) {
    EXPECT_EQ(body[received], 1234) << received;
  }
  for (const char* sent : {"bytesSent", "outboundBytes"}) EXPECT_EQ(body[sent], 100) << sent;
  ASSERT_EQ(body["readers"].size(), 3u);
  // Readers joined as 2, 3, 1 but must be listed as 1, 2, 3, so the output does not depend on the
  // order of arrival.
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(body["readers"][i]["id"], "reader-" + std::to_string(i + 1));
  }
  const auto list =
      xelvo::Json::parse(answer_control_api(config, registry, get("/v3/paths/list", kWebKey)).body);
  EXPECT_EQ(list["itemCount"], 1);
  EXPECT_EQ(list["items"][0], body);

  registry.remove_reader("dozuzuz", "reader-1");
  // Clearing with an id that does not hold the path must change nothing, so a rejected session
  // that ends late cannot take down the live one. The path is still described below, now with two
  // readers.
  registry.clear_publisher("dozuzuz", "pub-2");
  answer = answer_control_api(config, registry, get("/v3/paths/get/dozuzuz", kWebKey));
  EXPECT_EQ(xelvo::Json::parse(answer.body)["readers"].size(), 2u);
  // Once the real publisher goes, the path is not found, even though reader-2 and reader-3 were
  // never removed.
  registry.clear_publisher("dozuzuz", "pub-1");
  EXPECT_EQ(answer_control_api(config, registry, get("/v3/paths/get/dozuzuz", kWebKey)).status,
            404);
}

// Gives each test its own empty recording directory, so segments written by one test cannot show
// up in another's listing.
class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("playback");
    auto parsed = parse_config(generated_config({.output_dir = dir.string()}));
    ASSERT_TRUE(parsed) << parsed.error();
    config = *parsed;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  // Writes a segment of `frames` frames at 30 per second, named for `start`.
  void record(std::chrono::system_clock::time_point start, int frames) {
    // The path is expanded from the configured pattern, the same setting the server is given, so
    // the file lands where playback looks for it. The pattern yields no extension, hence the one
    // added here.
    const std::filesystem::path file =
        expand_record_path(find_path(config, "dozuzuz")->settings.record_path, "dozuzuz", start) +
        ".mp4";
    std::filesystem::create_directories(file.parent_path());
    write_fragmented_mp4(file, frames);
  }

  HttpRequest playback_request(const std::string& path, const std::string& name,
                               std::optional<std::string> key = kWebKey) {
    HttpRequest request = get(path, std::move(key));
    request.query["path"] = name;
    return request;
  }

  std::filesystem::path dir;
  Config config;
};

TEST_F(PlaybackTest, ListsConsecutiveSegmentsAsOneEntryTrimmedToTheAskedWindow) {
  const auto t0 = sys_days{2026y / 3 / 4} + 10h + 11min + 12s + microseconds(345678);
  // 2 s, then 1.5 s starting 0.3 s after it ends, then 1 s after a pause.
  record(t0, 60);
  // The second segment begins at 2.3 s and lasts 1.5 s, so the joined entry ends at 3.8 s. The 0.3
  // s pause counts as part of its duration.
  record(t0 + 2300ms, 45);
  record(t0 + 10s, 30);
  // Neither a stray file nor a partial name is a segment.
  std::ofstream(dir / "dozuzuz" / "notes.txt") << "x";
  std::ofstream(dir / "dozuzuz" / "2026-03-04_10-11.mp4") << "x";

  const HttpAnswer whole = settle(answer_playback(config, playback_request("/list", "dozuzuz")));
  ASSERT_EQ(whole.status, 200) << whole.body;
  const auto entries = xelvo::Json::parse(whole.body);
  ASSERT_EQ(entries.size(), 2u) << whole.body;
  const std::string url = entries[0]["url"];
  EXPECT_EQ(url, "http://127.0.0.1:9996/get?path=dozuzuz&start=" +
                     query_escaped(format_rfc3339(t0)) + "&duration=3.8");

  using Entry = std::pair<sys_time<microseconds>, double>;
  struct Case {
    std::optional<sys_time<microseconds>> start, end;
    std::vector<Entry> expected;
  };
  // Worked from entries covering 0 to 3.8 s and 10 to 11 s: a start at 1 s leaves 2.8 s of the
  // first, an end at 3 s cuts it to 3.0 and drops the second, and an end at 10.5 s leaves 0.5 s of
  // the second. From 5 to 9 s there is only pause, which is answered with 404 rather than an empty
  // list.
  const std::vector<Case> cases = {
      {{}, {}, {{t0, 3.8}, {t0 + 10s, 1.0}}},
      {t0 + 1s, {}, {{t0 + 1s, 2.8}, {t0 + 10s, 1.0}}},
      {{}, t0 + 3s, {{t0, 3.0}}},
      {t0 + 1s, t0 + 10500ms, {{t0 + 1s, 2.8}, {t0 + 10s, 0.5}}},
      {t0 + 5s, t0 + 9s, {}},
  };
  for (const auto& c : cases) {
    HttpRequest request = playback_request("/list", "dozuzuz");
    if (c.start) request.query["start"] = format_rfc3339(*c.start);
    if (c.end) request.query["end"] = format_rfc3339(*c.end);
    const HttpAnswer answer = settle(answer_playback(config, request));
    // Indexing the query adds an empty value for a bound that was left out. This must stay after
    // the request is answered, or an open window would be sent with an empty start or end.
    SCOPED_TRACE(request.query["start"] + " .. " + request.query["end"]);
    if (c.expected.empty()) {
      EXPECT_EQ(answer.status, 404);
      continue;
    }
    ASSERT_EQ(answer.status, 200) << answer.body;
    const auto list = xelvo::Json::parse(answer.body);
    ASSERT_EQ(list.size(), c.expected.size()) << answer.body;
    for (std::size_t i = 0; i < list.size(); ++i) {
      EXPECT_EQ(parse_rfc3339(list[i]["start"].get<std::string>()), c.expected[i].first);
      EXPECT_NEAR(list[i]["duration"].get<double>(), c.expected[i].second, 1e-6);
    }
  }
  HttpRequest bad = playback_request("/list", "dozuzuz");
  bad.query["end"] = "tomorrow";
  EXPECT_EQ(settle(answer_playback(config, bad)).status, 400);
}

TEST_F(PlaybackTest, ServesTheAskedWindowOrSaysWhyNot) {
  const auto t0 = sys_days{2026y / 3 / 4} + 10h + 11min + 12s + microseconds(345678);
  // 2 s, then 1.5 s after a pause short enough to continue the same entry, then 1 s after a
  // long pause.
  record(t0, 60);
  record(t0 + 2300ms, 45);
  record(t0 + 10s, 30);
  struct Case {
    std::string start, duration, format;
    int status;
  };
  // Lies 1.5 s into the first segment, so a window of 1.5 s runs to 3.0 s and crosses the short
  // pause into the second segment.
  const std::string inside = format_rfc3339(t0 + 1500ms);
  // A window is served if it holds any recording, so 1m30s succeeds though the material ends much
  // sooner. The 0.2 s window from 2.05 s ends at 2.25 s, wholly inside the pause between 2.0 and
  // 2.3 s, and gets 404 even though the listing shows one entry there. Values that cannot be read
  // get 400.
  const std::vector<Case> cases = {
      {inside, "1.5", "", 200},
      {inside, "1.5", "fmp4", 200},
      {inside, "1.5", "mp4", 200},
      {inside, "1m30s", "", 200},
      {inside, ".5", "", 200},
      {format_rfc3339(t0 - 60s), "10", "", 404},
      {format_rfc3339(t0 + 5s), "2", "", 404},
      {format_rfc3339(t0 + 2050ms), "0.2", "", 404},
      {format_rfc3339(t0 + 20s), "2", "", 404},
      {inside, "0", "", 400},
      {inside, "-1", "", 400},
      {inside, "1e3", "", 400},
      {inside, "", "", 400},
      {inside, "99999999999999999999999999999999999s", "", 400},
      {inside, "1.5", "webm", 400},
      {"yesterday", "1.5", "", 400},
      // The clock's last whole second, and a window far past it.
      {"2262-04-11T23:47:15Z", "87599h", "", 404},
      {"2262-04-11T23:47:15Z", "1", "", 404},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.start + " " + c.duration + " " + c.format);
    HttpRequest request = playback_request("/get", "dozuzuz");
    request.query["start"] = c.start;
    request.query["duration"] = c.duration;
    // An empty format in the table means the parameter is left out, which tests the default. An
    // empty duration is really sent as empty.
    if (!c.format.empty()) request.query["format"] = c.format;
    const HttpAnswer answer = settle(answer_playback(config, request));
    EXPECT_EQ(answer.status, c.status) << answer.body;
    if (c.status != 200) continue;
    EXPECT_EQ(answer.content_type, "video/mp4");
    const std::string bytes = assemble(answer.parts);
    ASSERT_GT(bytes.size(), 16u);
    // An MP4 box starts with a four-byte size followed by its four-letter type, so the type of the
    // first box stands at offset 4.
    EXPECT_EQ(bytes.substr(4, 4), "ftyp");
  }
  HttpRequest missing = playback_request("/get", "dozuzuz");
  missing.query["start"] = inside;
  EXPECT_EQ(settle(answer_playback(config, missing)).status, 400);
}

TEST(PlaybackDurationTest, ReadsSecondsAndDurationSyntax) {
  using std::chrono::microseconds;
  // A bare number means seconds, and units can be chained. Zero is refused because a window must
  // have some length. 87601h is over the upper limit, while the 87599h used in other tests is
  // accepted.
  const std::vector<std::pair<std::string, std::optional<microseconds>>> cases = {
      {"60", 60s},
      {"1.5", 1500ms},
      {"0.25", 250ms},
      {"10s", 10s},
      {"1m30s", 90s},
      {"1h", 1h},
      {"250ms", 250ms},
      {"0", std::nullopt},
      {"0s", std::nullopt},
      {"-5", std::nullopt},
      {"1.2.3", std::nullopt},
      {"five", std::nullopt},
      {".", std::nullopt},
      {"87601h", std::nullopt},
      {std::string(33, '1'), std::nullopt},
      // Too many digits for a number: refused before anything reads them.
      {std::string(400, '9') + "s", std::nullopt},
  };
  for (const auto& [text, expected] : cases) {
    EXPECT_EQ(parse_playback_duration(text), expected) << text;
  }
}

TEST(PlaybackWindow, EndsAtTheClocksLimitInsteadOfOverflowing) {
  using std::chrono::system_clock;
  const auto latest = parse_rfc3339("2262-04-11T23:47:15Z");
  ASSERT_TRUE(latest);
  // With a clock of 64-bit nanoseconds the last moment is about 23:47:16.85 on that day. One more
  // second therefore still fits and is kept exact, while 87599h is cut to the clock's maximum.
  EXPECT_EQ(window_end(*latest, 87599h), system_clock::time_point::max());
  EXPECT_EQ(window_end(*latest, 1s), *latest + 1s);
  EXPECT_EQ(window_end(system_clock::time_point::max() - 1s, 1s), system_clock::time_point::max());
  // A time before 1970 is negative, so a limit check that subtracts it from the clock's maximum
  // would itself overflow. The sum is ordinary and must come back uncut.
  const auto early = sys_days{1900y / 1 / 1} + 0h;
  EXPECT_EQ(window_end(early, 87599h), early + 87599h);
}

TEST_F(PlaybackTest, NeedsThePlaybackPermissionForThePath) {
  EXPECT_EQ(
      settle(answer_playback(config, playback_request("/list", "dozuzuz", std::nullopt))).status,
      401);
  EXPECT_EQ(
      settle(answer_playback(config, playback_request("/list", "dozuzuz", kExtensionKey))).status,
      401);
  // With a valid key, a path it has no permission for gets 401, not 404, so the answer does not
  // tell whether that path exists. The permitted path gets 404 only because nothing is recorded,
  // and an empty or climbing name gets 400.
  EXPECT_EQ(settle(answer_playback(config, playback_request("/list", "other"))).status, 401);
  EXPECT_EQ(settle(answer_playback(config, playback_request("/list", "dozuzuz"))).status, 404);
  EXPECT_EQ(settle(answer_playback(config, playback_request("/list", ""))).status, 400);
  EXPECT_EQ(settle(answer_playback(config, playback_request("/list", "../dozuzuz"))).status, 400);
}

}  // namespace
}  // namespace standin
