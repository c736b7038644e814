#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "standin/control_api.hpp"
#include "standin/playback.hpp"
#include "standin/record_path.hpp"
#include "standin_test_support.hpp"

namespace standin {
namespace {

// "web:web-password" and "extension:extension-password".
constexpr const char* kWebKey = "Basic d2ViOndlYi1wYXNzd29yZA==";
constexpr const char* kExtensionKey = "Basic ZXh0ZW5zaW9uOmV4dGVuc2lvbi1wYXNzd29yZA==";

HttpRequest get(const std::string& path, std::optional<std::string> authorization) {
  HttpRequest request;
  request.path = path;
  request.authorization = std::move(authorization);
  request.client_address = "127.0.0.1";
  request.host = "127.0.0.1:9996";
  return request;
}

SessionInfo session(const std::string& id) {
  SessionInfo info;
  info.id = id;
  return info;
}

class ControlApiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto parsed = parse_config(generated_config({}));
    ASSERT_TRUE(parsed) << parsed.error();
    config = *parsed;
  }
  Config config;
  PathRegistry registry;
};

TEST_F(ControlApiTest, RefusesMissingAndWrongKeysWithAChallenge) {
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
  EXPECT_EQ(xelvo::Json::parse(answer.body),
            (xelvo::Json{{"status", "error"}, {"error", "path not found"}}));
  const HttpAnswer list = answer_control_api(config, registry, get("/v3/paths/list", kWebKey));
  EXPECT_EQ(list.status, 200);
  EXPECT_EQ(xelvo::Json::parse(list.body),
            (xelvo::Json{{"pageCount", 1}, {"itemCount", 0}, {"items", xelvo::Json::array()}}));
  EXPECT_EQ(answer_control_api(config, registry, get("/v3/paths/lists", kWebKey)).status, 404);
  EXPECT_EQ(answer_control_api(config, registry, get("/v3/paths/get/../x", kWebKey)).status, 404);
}

TEST_F(ControlApiTest, DescribesAPublishedPathWithItsReaders) {
  SessionInfo publisher;
  publisher.id = "pub-1";
  publisher.bytes_received = 1234;
  ASSERT_TRUE(registry.set_publisher("dozuzuz", publisher));
  EXPECT_FALSE(registry.set_publisher("dozuzuz", session("pub-2")));
  // Out of order, as readers come.
  registry.add_reader("dozuzuz", session("reader-2"));
  registry.add_reader("dozuzuz", session("reader-3"));
  registry.add_reader("dozuzuz", session("reader-1"));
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
  for (std::size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(body["readers"][i]["id"], "reader-" + std::to_string(i + 1));
  }
  const auto list =
      xelvo::Json::parse(answer_control_api(config, registry, get("/v3/paths/list", kWebKey)).body);
  EXPECT_EQ(list["itemCount"], 1);
  EXPECT_EQ(list["items"][0], body);

  registry.remove_reader("dozuzuz", "reader-1");
  registry.clear_publisher("dozuzuz", "pub-2");
  answer = answer_control_api(config, registry, get("/v3/paths/get/dozuzuz", kWebKey));
  EXPECT_EQ(xelvo::Json::parse(answer.body)["readers"].size(), 2u);
  registry.clear_publisher("dozuzuz", "pub-1");
  EXPECT_EQ(answer_control_api(config, registry, get("/v3/paths/get/dozuzuz", kWebKey)).status,
            404);
}

class PlaybackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir = make_temp_dir("playback");
    auto parsed = parse_config(generated_config({.output_dir = dir.string()}));
    ASSERT_TRUE(parsed) << parsed.error();
    config = *parsed;
  }
  void TearDown() override { std::filesystem::remove_all(dir); }

  HttpRequest playback_request(const std::string& path, const std::string& name,
                               std::optional<std::string> key = kWebKey) {
    HttpRequest request = get(path, std::move(key));
    request.query["path"] = name;
    return request;
  }

  std::filesystem::path dir;
  Config config;
};

TEST_F(PlaybackTest, ListsAndServesRecordedSegments) {
  using namespace std::chrono;
  const PathEntry* entry = find_path(config, "dozuzuz");
  ASSERT_NE(entry, nullptr);
  const auto first_start = sys_days{2026y / 3 / 4} + 10h + 11min + 12s + microseconds(345678);
  const auto second_start = first_start + 2s;
  for (auto [start, frames] : {std::pair{first_start, 60}, std::pair{second_start, 45}}) {
    const std::filesystem::path file =
        expand_record_path(entry->settings.record_path, "dozuzuz", start) + ".mp4";
    std::filesystem::create_directories(file.parent_path());
    write_fragmented_mp4(file, frames);
  }
  // Neither a stray file nor a partial name is a segment.
  std::ofstream(dir / "dozuzuz" / "notes.txt") << "x";
  std::ofstream(dir / "dozuzuz" / "2026-03-04_10-11.mp4") << "x";

  HttpAnswer list = answer_playback(config, playback_request("/list", "dozuzuz"));
  ASSERT_EQ(list.status, 200) << list.body;
  const auto spans = xelvo::Json::parse(list.body);
  ASSERT_EQ(spans.size(), 2u) << list.body;
  EXPECT_EQ(parse_rfc3339(spans[0]["start"].get<std::string>()), first_start);
  EXPECT_NEAR(spans[0]["duration"].get<double>(), 2.0, 1e-6);
  EXPECT_EQ(parse_rfc3339(spans[1]["start"].get<std::string>()), second_start);
  EXPECT_NEAR(spans[1]["duration"].get<double>(), 1.5, 1e-6);
  const std::string url = spans[1]["url"];
  EXPECT_TRUE(url.starts_with("http://127.0.0.1:9996/get?path=dozuzuz&start=")) << url;

  HttpRequest fetch = playback_request("/get", "dozuzuz");
  fetch.query["start"] = spans[1]["start"];
  fetch.query["duration"] = "1.5";
  HttpAnswer segment = answer_playback(config, fetch);
  ASSERT_EQ(segment.status, 200) << segment.body;
  EXPECT_EQ(segment.content_type, "video/mp4");
  ASSERT_TRUE(segment.file_path);
  EXPECT_EQ(std::filesystem::path(*segment.file_path).filename().string(),
            "2026-03-04_10-11-14-345678.mp4");

  fetch.query["start"] = "2026-03-04T09:00:00Z";
  EXPECT_EQ(answer_playback(config, fetch).status, 404);
  fetch.query["start"] = "yesterday";
  EXPECT_EQ(answer_playback(config, fetch).status, 400);
}

TEST_F(PlaybackTest, NeedsThePlaybackPermissionForThePath) {
  EXPECT_EQ(answer_playback(config, playback_request("/list", "dozuzuz", std::nullopt)).status,
            401);
  EXPECT_EQ(answer_playback(config, playback_request("/list", "dozuzuz", kExtensionKey)).status,
            401);
  EXPECT_EQ(answer_playback(config, playback_request("/list", "other")).status, 401);
  EXPECT_EQ(answer_playback(config, playback_request("/list", "dozuzuz")).status, 404);
  EXPECT_EQ(answer_playback(config, playback_request("/list", "")).status, 400);
  EXPECT_EQ(answer_playback(config, playback_request("/list", "../dozuzuz")).status, 400);
}

}  // namespace
}  // namespace standin
