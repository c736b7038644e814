// The control API client against a real local TCP server that plays recorded answers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <future>
#include <optional>
#include <thread>

#include "app/command_table.hpp"
#include "common/unique_fd.hpp"
#include "mediamtx/child_process.hpp"
#include "mediamtx/control_api.hpp"
#include "tests/unit/mediamtx/child_fixture.hpp"
#include "tests/unit/support/broken_slot.hpp"
#include "tests/unit/support/loopback_listener.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

namespace xelvo::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Plays recorded answers from a server thread to query_control_api and compares the MediaStatus or
// the error text that comes back. RecordedApi binds its listener first, then runs serve on that
// thread and keeps the received bytes for request(); ask wraps one such exchange.
// this_process_as_child names the test process as the owner of the port, without which the client
// refuses to connect. The framing cases hand strings to read_control_api_answer and need no
// socket. MediaStatusCommandTest works one layer up: it dispatches media_status with the process
// slot and the settings slot filled as each test needs.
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
                       std::chrono::milliseconds pause_after_head = {},
                       std::size_t body_write_size = 0)
      : pause_after_head_(pause_after_head), body_write_size_(body_write_size) {
    // The thread starts in the constructor body, when listener_ is already bound, so port() is
    // valid at once and a client can connect before accept_request runs. The lambda holds `this`,
    // so the object must stay where it is until serve returns.
    request_ = std::async(std::launch::async,
                          [this, answer = std::move(answer)] { return serve(answer); });
  }

  std::uint16_t port() const { return listener_.port(); }
  // The request bytes as received (empty when nobody connected within 20 seconds).
  std::string request() { return request_.get(); }

 private:
  std::string serve(const std::optional<std::string>& answer) {
    // The wait is bounded so that a client that never connects makes request() return an empty
    // string instead of hanging the test.
    AcceptedRequest request = listener_.accept_request(std::chrono::seconds(20));
    if (!request.head_complete()) return request.received;
    const std::string& received = request.received;
    const UniqueFd& connection = request.connection;
    if (!answer) {
      char buffer[1024];
      pollfd silent{connection.get(), POLLIN, 0};
      // Each received piece starts a new 6-second wait. The loop ends when a wait runs out or when
      // recv returns 0, so a client that gives up after its own timeout also ends this thread
      // early.
      while (::poll(&silent, 1, 6'000) == 1 &&
             ::recv(connection.get(), buffer, sizeof buffer, 0) > 0) {
      }
      return received;
    }
    // The whole request must match, key included, to get the recorded answer. An empty answer goes
    // to any request, which lets tests with an empty key see a plain close instead of a 401.
    const std::string reply = received == kRequest || answer->empty()
                                  ? *answer
                                  : "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    // Without a pause `head` stays the full size, so the first send carries the whole reply and
    // the loop below has nothing left to send.
    std::size_t head = reply.size();
    if (pause_after_head_.count() > 0 && reply.find("\r\n\r\n") != std::string::npos) {
      // The 4 keeps the blank line with the head, so the second write starts at the first body
      // byte.
      head = reply.find("\r\n\r\n") + 4;
    }
    ::send(connection.get(), reply.data(), head, MSG_NOSIGNAL);
    std::this_thread::sleep_for(pause_after_head_);
    // The body in writes of `body_write_size_` bytes, a moment apart, so that the client
    // receives it in pieces that cut through chunk size lines and chunk data.
    const std::size_t piece = body_write_size_ > 0 ? body_write_size_ : reply.size();
    for (std::size_t sent = head; sent < reply.size(); sent += piece) {
      // The first body piece needs no sleep here, because pause_after_head_ has just separated it
      // from the head.
      if (sent > head) std::this_thread::sleep_for(std::chrono::milliseconds(20));
      ::send(connection.get(), reply.data() + sent, std::min(piece, reply.size() - sent),
             MSG_NOSIGNAL);
    }
    // The text is copied out before `request` is destroyed and its connection with it. That close
    // is what ends an answer sent without a Content-Length.
    return received;
  }

  std::chrono::milliseconds pause_after_head_;
  std::size_t body_write_size_;
  LoopbackListener listener_;
  // Declared last, so it is destroyed first: the future of std::async waits for serve to end while
  // listener_ and the other members still exist. get() empties the future, so request() can be
  // called once per object.
  std::future<std::string> request_;
};

// Must stay equal to the Authorization value inside kRequest; otherwise serve answers 401 to every
// test that uses it.
const std::string kWebKeyValue = "Basic d2ViOnJlYWQtc2VjcmV0";

// The recorded answers are served by this test process, so it stands as the child that
// holds the port.
ProcessState& this_process_as_child() {
  // Built once and shared by the tests, so they must not change it. It is never deleted, so no
  // destructor runs for it at program exit.
  static ProcessState* const state = [] {
    auto* made = new ProcessState;
    ChildRecord self;
    self.pid = ::getpid();
    made->process->lock()->value() = std::move(self);
    return made;
  }();
  return *state;
}

// For cases in which the client does connect: when it refuses beforehand, request() waits out the
// 20 seconds and the check of the request line fails. That check leaves out the key, so a wrong
// key can be passed as well.
std::expected<MediaStatus, std::string> ask(const std::optional<std::string>& answer,
                                            const std::string& key = kWebKeyValue) {
  RecordedApi api(answer);
  auto result = query_control_api(this_process_as_child(), api.port(), key);
  EXPECT_THAT(api.request(), StartsWith("GET /v3/paths/get/dozuzuz HTTP/1.1\r\n"));
  return result;
}

TEST(ControlApiTest, RequestBytesAreExactlyTheFixedText) {
  RecordedApi api("HTTP/1.1 404 Not Found\r\n\r\n");
  EXPECT_EQ(query_control_api(this_process_as_child(), api.port(), kWebKeyValue),
            (MediaStatus{true, false, 0}));
  EXPECT_EQ(api.request(), kRequest);

  // Only the request matters here, so the result is dropped. An empty key still sends the
  // Authorization line, with nothing after its space.
  RecordedApi empty_key("");
  (void)query_control_api(this_process_as_child(), empty_key.port(), "");
  EXPECT_EQ(empty_key.request(),
            "GET /v3/paths/get/dozuzuz HTTP/1.1\r\nHost: 127.0.0.1\r\nAuthorization: \r\n"
            "Connection: close\r\n\r\n");
}

TEST(ControlApiTest, RecordedAnswersAreClassified) {
  // No Content-Length, so the body of these answers runs until the server closes.
  const std::string ok = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n";
  struct Case {
    std::string answer;
    std::expected<MediaStatus, std::string> result;
  };
  // A 404 counts as available whatever its body holds. Readers are counted as array elements
  // without a look at their type, so `{"type":...},{"id":2}` gives 2, and a missing list gives 0.
  // `online` is required, and a repeated field is an error instead of the last one winning. The
  // status line must be HTTP/1.1, so even a 200 under HTTP/1.0 is refused.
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

  // The index counts from the start of the whole answer: the head takes 19 bytes and 20 body bytes
  // precede 0xff, which gives 39.
  auto invalid = ask("HTTP/1.1 200 OK\r\n\r\n{\"online\":true,\"x\":\"\xff\"}");
  EXPECT_EQ(invalid, std::unexpected("MediaMTX API returned invalid text: invalid UTF-8 sequence "
                                     "starting with byte 0xff at index 39"));
}

TEST(ControlApiTest, WrongKeyGetsTheStatusLineAsSent) {
  // serve replaces the 200 with its 401 because the key differs from the one in kRequest; the
  // error then quotes that status line without its line break.
  EXPECT_EQ(ask("HTTP/1.1 200 OK\r\n\r\n{\"online\":true}", "Basic d3Jvbmc6a2V5"),
            std::unexpected("MediaMTX API returned HTTP/1.1 401 Unauthorized"));
}

TEST(ControlApiTest, SilentPeerTimesOutAndNobodyListeningIsNotAsked) {
  // Error 11 is EAGAIN, which recv reports when the socket's receive timeout runs out. The
  // server's silence must therefore outlast that timeout, or the client would see a close instead.
  EXPECT_EQ(ask(std::nullopt),
            std::unexpected("Could not read MediaMTX API response: Resource temporarily "
                            "unavailable (os error 11)"));

  std::uint16_t closed_port;
  {
    // The query inside this block gives the server thread the one connection it waits for; without
    // it request() would take 20 seconds. The end of the block closes the listener, which leaves a
    // port number that nobody listens on.
    RecordedApi api("");
    closed_port = api.port();
    (void)query_control_api(this_process_as_child(), closed_port, "");
    api.request();
  }
  // The error comes from the ownership check, before any connect, so it speaks of the holder of
  // the port and not of a refused connection.
  EXPECT_EQ(query_control_api(this_process_as_child(), closed_port, kWebKeyValue),
            std::unexpected("Could not connect to MediaMTX API: port " +
                            std::to_string(closed_port) + " is not held by the MediaMTX process"));
}

TEST(ControlApiTest, AnswerIsReadUntilThePeerCloses) {
  // The 300 ms gap makes the head arrive alone. A client that stopped after its first successful
  // read would find an empty body here.
  RecordedApi api(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n"
      "{\"online\":true,\"readers\":[{},{},{}]}",
      std::chrono::milliseconds(300));
  EXPECT_EQ(query_control_api(this_process_as_child(), api.port(), kWebKeyValue),
            (MediaStatus{true, true, 3}));
  EXPECT_EQ(api.request(), kRequest);
}

std::string chunked(std::string_view body, std::size_t chunk_size) {
  std::string coded;
  for (std::size_t at = 0; at < body.size(); at += chunk_size) {
    const std::string_view chunk = body.substr(at, chunk_size);
    char size_line[32];
    std::snprintf(size_line, sizeof size_line, "%zx\r\n", chunk.size());
    coded += size_line;
    coded += chunk;
    coded += "\r\n";
  }
  // The zero-size chunk ends the data, and the empty line after it stands for a trailer without
  // fields.
  return coded + "0\r\n\r\n";
}

// A path with twenty viewers: a few kilobytes, which MediaMTX sends chunked.
std::string twenty_readers_body() {
  std::string body = R"({"name":"dozuzuz","online":true,"readers":[)";
  for (int i = 0; i < 20; ++i) {
    if (i > 0) body += ',';
    // The number is padded to 12 digits, so 7 becomes eleven zeros and a 7. Each entry thus has
    // the same length.
    body += R"({"type":"webRTCSession","id":"3f2b8c1e-4d5a-4b6c-9e7f-)" +
            std::string(12 - std::to_string(i).size(), '0') + std::to_string(i) + R"("})";
  }
  // The twenty entries alone come to about 1.4 KB; the padding lifts the body to 3137 bytes, above
  // the 3 KB that the test asserts.
  body += R"(],"padding":")" + std::string(1700, 'x') + R"("})";
  return body;
}

TEST(ControlApiTest, ChunkedAnswerSplitAcrossWritesIsDecoded) {
  const std::string body = twenty_readers_body();
  ASSERT_GT(body.size(), 3u * 1024);
  // The 3137 bytes become chunks of 1000, 1000, 1000 and 137, or 3169 bytes once coded. Writes of
  // 700 bytes send them in five pieces, and none of the cuts falls on the end of a chunk.
  RecordedApi api(
      "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: "
      "chunked\r\n\r\n" +
          chunked(body, 1000),
      std::chrono::milliseconds(20), 700);
  EXPECT_EQ(query_control_api(this_process_as_child(), api.port(), kWebKeyValue),
            (MediaStatus{true, true, 20}));
  EXPECT_EQ(api.request(), kRequest);
}

TEST(ControlApiTest, ChunkExtensionsAndTrailerAreSkipped) {
  // Size b is 11, the length of `{"online":t`, and 1B is 27, the rest of the JSON with its two
  // trailing spaces. Changing the body means recounting both. The header name and value vary in
  // case and spacing to show that neither matters.
  RecordedApi api(
      "HTTP/1.1 200 OK\r\ntransfer-encoding:  Chunked \r\n\r\n"
      "b;name=value;other\r\n{\"online\":t\r\n"
      "1B ; quoted=\"a;b\"\r\nrue,\"readers\":[{},{},{}]}  \r\n"
      "0;last\r\nX-Checksum: abc\r\nX-Other: 1\r\n\r\n",
      {}, 9);
  EXPECT_EQ(query_control_api(this_process_as_child(), api.port(), kWebKeyValue),
            (MediaStatus{true, true, 3}));
}

TEST(ControlApiTest, BodyIsFramedAsTheHeadSays) {
  const std::string ok = "HTTP/1.1 200 OK\r\n";
  const std::string chunk_head = ok + "Transfer-Encoding: chunked\r\n\r\n";
  const std::string decode = "Could not decode MediaMTX API response: ";
  struct Case {
    std::string answer;
    std::expected<MediaStatus, std::string> result;
  };
  // The body `{"online":true}` has 15 bytes, f in hex. Size e stops before the closing brace, so
  // the brace stands where CR LF should; size 10 (16) swallows the CR and meets a lone LF. With a
  // Content-Length, bytes beyond it are ignored, while 16 is one more than arrives and fails.
  const std::vector<Case> cases = {
      {ok + "Content-Length: 15\r\n\r\n{\"online\":true}", MediaStatus{true, true, 0}},
      {ok + "content-length: 15\r\n\r\n{\"online\":true}garbage after", MediaStatus{true, true, 0}},
      {ok + "Content-Length: 16\r\n\r\n{\"online\":true}",
       std::unexpected(decode + "the body has 15 bytes, fewer than its Content-Length of 16")},
      {ok + "Content-Length: -1\r\n\r\n{}",
       std::unexpected(decode + "invalid Content-Length \"-1\"")},
      {ok + "Content-Length: 99999999999999999999\r\n\r\n{}",
       std::unexpected(decode + "invalid Content-Length \"99999999999999999999\"")},
      {ok + "Transfer-Encoding: gzip\r\n\r\n{}",
       std::unexpected(decode + "unsupported transfer coding \"gzip\"")},
      // Chunked wins over a Content-Length sent beside it.
      {ok + "Content-Length: 3\r\nTransfer-Encoding: "
            "chunked\r\n\r\nf\r\n{\"online\":true}\r\n0\r\n\r\n",
       MediaStatus{true, true, 0}},
      {chunk_head + "f\r\n{\"online\":true}\r\n0\r\n\r\n", MediaStatus{true, true, 0}},
      {chunk_head + "F\r\n{\"online\":true}\r\n0\r\n\r\n", MediaStatus{true, true, 0}},
      {chunk_head + "g\r\n{\"online\":true}\r\n0\r\n\r\n",
       std::unexpected(decode + "invalid chunk size line \"g\"")},
      {chunk_head + "\r\n{\"online\":true}\r\n0\r\n\r\n",
       std::unexpected(decode + "invalid chunk size line \"\"")},
      {chunk_head + "e\r\n{\"online\":true}\r\n0\r\n\r\n",
       std::unexpected(decode + "chunk is not followed by CR LF")},
      {chunk_head + "10\r\n{\"online\":true}\r\n0\r\n\r\n",
       std::unexpected(decode + "chunk is not followed by CR LF")},
      {chunk_head + "ffff\r\n{\"online\":true}\r\n",
       std::unexpected(decode + "chunked body ends inside a chunk")},
      {chunk_head + "1000000000000000\r\n{}\r\n",
       std::unexpected(decode + "chunk size is too large")},
      {chunk_head + "f\r\n{\"online\":true}\r\n",
       std::unexpected(decode + "chunked body ends inside a chunk size line")},
      {chunk_head + "f\r\n{\"online\":true}\r\n0\r\nX-Trailer: 1\r\n",
       std::unexpected(decode + "chunked body ends inside its trailer")},
      // A 404 is not decoded, whatever its framing.
      {"HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\nzz",
       MediaStatus{true, false, 0}},
  };
  for (const Case& c : cases) EXPECT_EQ(read_control_api_answer(c.answer), c.result) << c.answer;
}

// One mebibyte is read whole; a byte more is refused before it is held.
TEST(ControlApiTest, AnswerAboveOneMebibyteIsRefused) {
  const std::string head = "HTTP/1.1 200 OK\r\n\r\n{\"online\":true}";
  // The limit counts the head too: 34 bytes of head and JSON are filled up with spaces to exactly
  // 1048576. Spaces after the object are valid JSON, so the largest answer still decodes.
  const std::string largest = head + std::string(1024 * 1024 - head.size(), ' ');
  EXPECT_EQ(ask(largest), (MediaStatus{true, true, 0}));
  EXPECT_EQ(ask(largest + " "), std::unexpected("Could not read MediaMTX API response: the answer "
                                                "is larger than 1048576 bytes"));
}

TEST(ControlApiTest, LineBreakInKeyFailsBeforeAnyConnection) {
  // Nobody accepts on this listener, so a connection made by any of the three calls would still be
  // queued for the check after the loop.
  LoopbackListener listener;
  for (const char* key : {"Basic a\r\nX-Injected: 1", "Basic a\nb", "\r"}) {
    EXPECT_EQ(query_control_api(this_process_as_child(), listener.port(), key),
              std::unexpected("MediaMTX API authorization contains invalid characters"));
  }
  EXPECT_FALSE(listener.connection_waiting());
}

// Dispatches media_status on a fresh app handle per test. The process slot decides whether the
// server counts as running and settings_in_force supplies the control port; both start empty, and
// each test fills what it needs.
class MediaStatusCommandTest : public ::testing::Test {
 protected:
  CommandResult media_status(const std::string& key) {
    return commands_.dispatch_value("media_status", {{"authorization", key}}, *app_,
                                    app_->process_state());
  }
  // A real child in the process slot, as start_server leaves it.
  void hold_child() {
    auto child = spawn_child("/bin/sleep", "600");
    // A failed ASSERT returns from this helper only; the calling test goes on with an empty slot.
    ASSERT_TRUE(child) << child.error();
    app_->process_state().process->lock()->value() = std::move(child->record);
  }
  // This test process in the process slot, holding the recorded answers' port.
  void hold_this_process() {
    ChildRecord self;
    self.pid = ::getpid();
    app_->process_state().process->lock()->value() = std::move(self);
  }
  void TearDown() override {
    // take() empties the slot, and the lock ends with this statement, so the kill and the wait
    // below run without it.
    auto child = app_->process_state().process->lock()->take();
    // hold_this_process puts our own pid in the slot, and killing that would end the test run.
    if (child && child->pid != ::getpid()) {
      (void)kill_child(*child);
      wait_for_child(*child);
    }
  }
  void set_api_port(const std::string& port) {
    // Only the third value, the control API port, matters to these tests. It is text, so a test
    // can also pass forms such as "0" or "+8080".
    ActiveSettings active{"18889", "18896", port, "/tmp/rec", "10", "10m"};
    app_->process_state().settings_in_force->lock()->value() = active;
  }

  std::shared_ptr<RecordingAppHandle> app_ = RecordingAppHandle::create();
  Dispatcher commands_ = make_command_table();
};

TEST_F(MediaStatusCommandTest, StoppedServerAnswersWithoutNetworkEvenForABadKey) {
  // query_control_api refuses this key, so a plain answer shows that the empty process slot is
  // looked at first.
  EXPECT_EQ(media_status("Basic a\nb"),
            Json({{"available", false}, {"receiving", false}, {"liveViewerCount", 0}}));
  // A missing argument is still an error with the server stopped, because the arguments are
  // checked before the command runs.
  EXPECT_EQ(commands_.dispatch_value("media_status", Json::object(), *app_, app_->process_state()),
            CommandResult(std::unexpected(
                "invalid args `authorization` for command `media_status`: command media_status "
                "missing required key authorization")));
}

TEST_F(MediaStatusCommandTest, RunningServerIsAskedOnTheControlPortInForce) {
  hold_child();
  // The slot holds a child but no settings are in force yet, so there is no port to ask.
  EXPECT_EQ(media_status(kWebKeyValue),
            CommandResult(std::unexpected("MediaMTX control API port is unavailable")));
  set_api_port("0");
  EXPECT_EQ(media_status(kWebKeyValue),
            CommandResult(std::unexpected("Control API port must be between 1 and 65535")));

  RecordedApi api("HTTP/1.1 200 OK\r\n\r\n{\"online\":true,\"readers\":[{}]}");
  // The plus sign shows that the port text may carry one; the error below prints the number
  // without it.
  set_api_port("+" + std::to_string(api.port()));
  // The held child does not listen there: the key stays home.
  EXPECT_EQ(media_status(kWebKeyValue),
            CommandResult(std::unexpected("Could not connect to MediaMTX API: port " +
                                          std::to_string(api.port()) +
                                          " is not held by the MediaMTX process")));
  // The sleeper must leave the slot and be reaped before hold_this_process overwrites its record;
  // otherwise TearDown could no longer find it and it would run on for its 600 seconds.
  if (auto sleeper = app_->process_state().process->lock()->take()) {
    (void)kill_child(*sleeper);
    wait_for_child(*sleeper);
  }
  hold_this_process();
  EXPECT_EQ(media_status(kWebKeyValue),
            Json({{"available", true}, {"receiving", true}, {"liveViewerCount", 1}}));
  // RecordedApi serves a single connection, so this also shows that the refused call above did not
  // use it up.
  EXPECT_EQ(api.request(), kRequest);
}

TEST_F(MediaStatusCommandTest, BrokenSettingsSlotIsUnavailable) {
  hold_child();
  break_slot(*app_->process_state().settings_in_force);
  // A broken settings slot fails media_status, which needs the port, while server_status still
  // reports the running child and gives null for the settings.
  EXPECT_EQ(media_status(kWebKeyValue),
            CommandResult(std::unexpected("Process state is unavailable")));
  EXPECT_EQ(commands_.dispatch_value("server_status", Json::object(), *app_, app_->process_state()),
            Json({{"running", true}, {"settings", nullptr}}));
}

}  // namespace
}  // namespace xelvo::testing
