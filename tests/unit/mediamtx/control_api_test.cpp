// The control API client against a real local TCP server that plays recorded answers.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <stdexcept>
#include <thread>

#include "app/command_table.hpp"
#include "common/unique_fd.hpp"
#include "mediamtx/child_process.hpp"
#include "mediamtx/control_api.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/support/broken_slot.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kRequest =
    "GET /v3/paths/get/dozuzuz HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: Basic "
    "d2ViOnJlYWQtc2VjcmV0\r\n"
    "Connection: close\r\n\r\n";

// Accepts one connection on 127.0.0.1, reads the request head, then sends `answer` and
// closes; with `pause_after_head` the head and the body go out in two writes that far
// apart. Without an answer it stays silent for 6 seconds, then closes: a client that waits
// much longer than its 2-second receive timeout sees the close instead of its timeout.
// A request with another key is answered 401, as MediaMTX does.
class RecordedApi {
 public:
  explicit RecordedApi(std::optional<std::string> answer,
                       std::chrono::milliseconds pause_after_head = {})
      : pause_after_head_(pause_after_head) {
    listener_.reset(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        ::listen(listener_.get(), 4) != 0 ||
        ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
      throw std::runtime_error("cannot listen on 127.0.0.1");
    }
    port_ = ntohs(address.sin_port);
    request_ = std::async(std::launch::async,
                          [this, answer = std::move(answer)] { return serve(answer); });
  }

  std::uint16_t port() const { return port_; }
  // The request bytes as received (empty when nobody connected within 20 seconds).
  std::string request() { return request_.get(); }

 private:
  std::string serve(const std::optional<std::string>& answer) {
    pollfd waiting{listener_.get(), POLLIN, 0};
    if (::poll(&waiting, 1, 20'000) != 1) return "";
    UniqueFd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    std::string received;
    char buffer[1024];
    while (received.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(connection.get(), buffer, sizeof buffer, 0);
      if (n <= 0) return received;
      received.append(buffer, static_cast<std::size_t>(n));
    }
    if (!answer) {
      pollfd silent{connection.get(), POLLIN, 0};
      while (::poll(&silent, 1, 6'000) == 1 &&
             ::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
      }
      return received;
    }
    const std::string reply = received == kRequest || answer->empty()
                                  ? *answer
                                  : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    std::size_t head = reply.size();
    if (pause_after_head_.count() > 0 && reply.find("\r\n\r\n") != std::string::npos) {
      head = reply.find("\r\n\r\n") + 4;
    }
    ::send(connection.get(), reply.data(), head, MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause_after_head_);
    ::send(connection.get(), reply.data() + head, reply.size() - head, MSG_NOSIGNAL);
    return received;
  }

  std::chrono::milliseconds pause_after_head_;
  UniqueFd listener_;
  std::uint16_t port_ = 0;
  std::future<std::string> request_;
};

const std::string kWebKeyValue = "Basic d2ViOnJlYWQtc2VjcmV0";

std::expected<MediaStatus, std::string> ask(const std::optional<std::string>& answer,
                                            const std::string& key = kWebKeyValue) {
  RecordedApi api(answer);
  auto result = query_control_api(api.port(), key);
  EXPECT_THAT(api.request(), StartsWith("GET /v3/paths/get/dozuzuz HTTP/1.1\r\n"));
  return result;
}

TEST(ControlApiTest, RequestBytesAreExactlyTheFixedText) {
  RecordedApi api("HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_EQ(query_control_api(api.port(), kWebKeyValue), (MediaStatus{true, false, 0}));
  EXPECT_EQ(api.request(), kRequest);

  RecordedApi empty_key("");
  (void)query_control_api(empty_key.port(), "");
  EXPECT_EQ(empty_key.request(),
            "GET /v3/paths/get/dozuzuz HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: \r\n"
            "Connection: close\r\n\r\n");
}

TEST(ControlApiTest, RecordedAnswersAreClassified) {
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string answer;
    std::expected<MediaStatus, std::string> result;
  };
  const std::vector<Case> cases = {
      {"HTTP/1.1 404 Not Found\r\n\r\n{\"error\":\"path not found\"}", MediaStatus{true, false, 0}},
      {"HTTP/1.1 404 Not Found\r\n\r\nnot json at all", MediaStatus{true, false, 0}},
      {ok + R"( {"name":"dozuzuz","online":true,"readers":[{"type":"webRTCSession"},{"id":2}]} )",
       MediaStatus{true, true, 2}},
      {ok + R"({"online":false,"ready":false})", MediaStatus{true, false, 0}},
      {ok + R"({"readers":[]})",
       std::unexpected("Could not decode MediaMTX API response: missing field `online`")},
      {ok + R"({"online":true,"online":false})",
       std::unexpected("Could not decode MediaMTX API response: duplicate field `online`")},
      {ok + R"({"online":true,"readers":[],"readers":[1]})",
       std::unexpected("Could not decode MediaMTX API response: duplicate field `readers`")},
      {ok + R"({"online":"yes"})",
       std::unexpected("Could not decode MediaMTX API response: invalid type: string \"yes\", "
                       "expected a boolean")},
      {"HTTP/1.0 200 OK\r\n\r\n{\"online\":true}",
       std::unexpected("MediaMTX API returned HTTP/1.0 200 OK")},
      {"HTTP/1.1 500 Internal Server Error\r\nX: y\r\n\r\n",
       std::unexpected("MediaMTX API returned HTTP/1.1 500 Internal Server Error")},
      {"HTTP/1.1 200 OK\r\n{\"online\":true}",
       std::unexpected("MediaMTX API returned an invalid response")},
      {"", std::unexpected("MediaMTX API returned an invalid response")},
      {"\r\n\r\n{}", std::unexpected("MediaMTX API returned an error")},
  };
  for (const Case& c : cases) EXPECT_EQ(ask(c.answer), c.result) << c.answer;
}

TEST(ControlApiTest, DecodingErrorsNameTheProblem) {
  auto trailing = ask("HTTP/1.1 200 OK\r\n\r\n{\"online\":true} x");
  ASSERT_FALSE(trailing);
  EXPECT_THAT(trailing.error(), StartsWith("Could not decode MediaMTX API response: "));
  EXPECT_THAT(trailing.error(), HasSubstr("parse error"));

  auto invalid = ask("HTTP/1.1 200 OK\r\n\r\n{\"online\":true,\"x\":\"\xff\"}");
  EXPECT_EQ(invalid, std::unexpected("MediaMTX API returned invalid text: invalid UTF-8 sequence "
                                     "starting with byte 0xff at index 39"));
}

TEST(ControlApiTest, WrongKeyGetsTheStatusLineAsSent) {
  EXPECT_EQ(ask("HTTP/1.1 200 OK\r\n\r\n{\"online\":true}", "Basic d3Jvbmc6a2V5"),
            std::unexpected("MediaMTX API returned HTTP/1.1 401 Unauthorized"));
}

TEST(ControlApiTest, SilentPeerTimesOutAndNobodyListeningIsRefused) {
  EXPECT_EQ(ask(std::nullopt),
            std::unexpected("Could not read MediaMTX API response: Resource temporarily "
                            "unavailable (os error 11)"));

  std::uint16_t closed_port;
  {
    RecordedApi api("");
    closed_port = api.port();
    (void)query_control_api(closed_port, "");
    api.request();
  }
  EXPECT_EQ(
      query_control_api(closed_port, kWebKeyValue),
      std::unexpected("Could not connect to MediaMTX API: Connection refused (os error 111)"));
}

TEST(ControlApiTest, AnswerIsReadUntilThePeerCloses) {
  RecordedApi api(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
      "{\"online\":true,\"readers\":[{},{},{}]}",
      std::chrono::milliseconds(300));
  EXPECT_EQ(query_control_api(api.port(), kWebKeyValue), (MediaStatus{true, true, 3}));
  EXPECT_EQ(api.request(), kRequest);
}

// One mebibyte is read whole; a byte more is refused before it is held.
TEST(ControlApiTest, AnswerAboveOneMebibyteIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n{\"online\":true}";
  const std::string largest = head + std::string(1024 * 1024 - head.size(), ' ');
  EXPECT_EQ(ask(largest), (MediaStatus{true, true, 0}));
  EXPECT_EQ(ask(largest + " "), std::unexpected("Could not read MediaMTX API response: the answer "
                                                "is larger than 1048576 bytes"));
}

TEST(ControlApiTest, LineBreakInKeyFailsBeforeAnyConnection) {
  UniqueFd listener(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  ASSERT_EQ(::bind(listener.get(), reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener.get(), 4), 0);
  ASSERT_EQ(::getsockname(listener.get(), reinterpret_cast<sockaddr*>(&address), &length), 0);

  for (const char* key : {"Basic a\r\nX-Injected: 1", "Basic a\nb", "\r"}) {
    EXPECT_EQ(query_control_api(ntohs(address.sin_port), key),
              std::unexpected("MediaMTX API authorization contains invalid characters"));
  }
  pollfd pending{listener.get(), POLLIN, 0};
  EXPECT_EQ(::poll(&pending, 1, 0), 0);
}

class MediaStatusCommandTest : public ::testing::Test {
 protected:
  CommandResult media_status(const std::string& key) {
    return commands_.dispatch_value("media_status", {{"authorization", key}}, *app_,
                                    app_->process_state());
  }
  // A real child in the process slot, as start_server leaves it.
  void hold_child() {
    auto child = spawn_child("/bin/sleep", "600");
    ASSERT_TRUE(child) << child.error();
    app_->process_state().process->lock()->value() = std::move(child->record);
  }
  void TearDown() override {
    if (auto child = app_->process_state().process->lock()->take()) {
      (void)kill_child(*child);
      wait_for_child(*child);
    }
  }
  void set_api_port(const std::string& port) {
    ActiveSettings active{"18889", "18896", port, "/tmp/rec", "10", "10m"};
    app_->process_state().settings_in_force->lock()->value() = active;
  }

  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::create();
  Dispatcher commands_ = make_command_table();
};

TEST_F(MediaStatusCommandTest, StoppedServerAnswersWithoutNetworkEvenForABadKey) {
  EXPECT_EQ(media_status("Basic a\nb"),
            Json({{"available", false}, {"receiving", false}, {"liveViewerCount", 0}}));
  EXPECT_EQ(commands_.dispatch_value("media_status", Json::object(), *app_, app_->process_state()),
            CommandResult(std::unexpected(
                "invalid args `authorization` for command `media_status`: command media_status "
                "missing required key authorization")));
}

TEST_F(MediaStatusCommandTest, RunningServerIsAskedOnTheControlPortInForce) {
  hold_child();
  EXPECT_EQ(media_status(kWebKeyValue),
            CommandResult(std::unexpected("MediaMTX control API port is unavailable")));
  set_api_port("0");
  EXPECT_EQ(media_status(kWebKeyValue),
            CommandResult(std::unexpected("Control API port must be between 1 and 65535")));

  RecordedApi api("HTTP/1.1 200 OK\r\n\r\n{\"online\":true,\"readers\":[{}]}");
  set_api_port("+" + std::to_string(api.port()));
  EXPECT_EQ(media_status(kWebKeyValue),
            Json({{"available", true}, {"receiving", true}, {"liveViewerCount", 1}}));
  EXPECT_EQ(api.request(), kRequest);
}

TEST_F(MediaStatusCommandTest, BrokenSettingsSlotIsUnavailable) {
  hold_child();
  break_slot(*app_->process_state().settings_in_force);
  EXPECT_EQ(media_status(kWebKeyValue),
            CommandResult(std::unexpected("Process state is unavailable")));
  EXPECT_EQ(commands_.dispatch_value("server_status", Json::object(), *app_, app_->process_state()),
            Json({{"running", true}, {"settings", nullptr}}));
}

}  // namespace
}  // namespace xelvo::testing
