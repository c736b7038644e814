// The streamed response reader: bodies framed each way, fed whole and one byte at a time,
// and the limits on what it holds in memory.
#include "mediamtx/http_response_stream.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace xelvo {
namespace {

using ::testing::HasSubstr;

// Feeds response texts to HttpResponseStream and compares the body bytes that reach the sink, the
// error text and the status. read cuts a response into pieces, stops at the first feed error and
// otherwise calls finish, which stands for the peer's close. Bytes handed to the sink before an
// error stay in `body`, so a case can expect both a partial body and an error. `status` remains 0
// when a feed was refused.
struct Outcome {
  std::string body;
  std::string error;  // of feed, else of finish; empty when whole
  int status = 0;
};

// Feeds `response` in pieces of `piece` bytes, then ends it as a close would.
Outcome read(const std::string& response, std::size_t piece) {
  HttpResponseStream stream;
  Outcome outcome;
  const auto sink = [&](std::string_view bytes) -> std::expected<void, std::string> {
    outcome.body.append(bytes);
    return {};
  };
  // `piece` must be above 0, or `at` never advances; substr shortens the last piece by itself.
  for (std::size_t at = 0; at < response.size(); at += piece) {
    if (auto fed = stream.feed(std::string_view(response).substr(at, piece), sink); !fed) {
      outcome.error = fed.error();
      return outcome;
    }
  }
  if (auto whole = stream.finish(); !whole) outcome.error = whole.error();
  outcome.status = stream.status();
  return outcome;
}

TEST(HttpResponseStream, BodiesAreFramedAsTheHeadSays) {
  // Body bytes are passed on as they arrive, before the framing is known to be whole: a length of
  // 9 with 5 bytes sent yields "hello" and an error about the missing 4.
  const struct {
    const char* what;
    std::string response;
    std::string body;
    std::string error;
  } cases[] = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello and more", "hello", ""},
      {"length cut short", "HTTP/1.1 200 OK\r\nContent-Length: 9\r\n\r\nhello", "hello",
       "the connection closed 4 bytes before the end of the announced length"},
      {"chunked",
       "HTTP/1.1 200 OK\r\ntransfer-encoding: Chunked\r\n\r\n5;x=y\r\nhello\r\n"
       "1\r\n!\r\n0\r\nTrailer: a\r\n\r\nignored",
       "hello!", ""},
      {"chunked without its last chunk",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n", "hello",
       "the connection closed inside the chunked body"},
      {"to the close", "HTTP/1.0 200 OK\r\n\r\nall of it", "all of it", ""},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", "",
       "invalid chunk size line \"zz\""},
      {"chunk without CR LF after it",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n2\r\nhiX\r\n", "hi",
       "a chunk is not followed by CR LF"},
      {"other coding", "HTTP/1.1 200 OK\r\nTransfer-Encoding: gzip\r\n\r\n", "",
       "unsupported transfer coding \"gzip\""},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", "",
       "invalid Content-Length \"-1\""},
      {"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", "", "invalid status line \"SSH-2.0-OpenSSH\""},
      {"no head", "HTTP/1.1 200 OK\r\n", "",
       "the connection closed before the response head ended"},
  };
  for (const auto& c : cases) {
    // Single bytes split each CR LF and each size line between two feeds, so the outcome must not
    // depend on where the input is cut.
    for (const std::size_t piece : {c.response.size(), std::size_t{1}, std::size_t{3}}) {
      SCOPED_TRACE(std::string(c.what) + ", pieces of " + std::to_string(piece));
      const Outcome outcome = read(c.response, piece);
      EXPECT_EQ(outcome.body, c.body);
      EXPECT_EQ(outcome.error, c.error);
    }
  }
}

TEST(HttpResponseStream, AHeadOrChunkLineBeyondItsLimitIsRefused) {
  const std::string padding = "X-Padding: " + std::string(kMaxResponseHeadBytes, 'p') + "\r\n";
  // The 40 bytes leave room for the status line, the field name and the line ends: 17 + 11 + 65496
  // + 4 = 65528, just under 65536.
  const std::string under =
      "HTTP/1.1 200 OK\r\nX-Padding: " + std::string(kMaxResponseHeadBytes - 40, 'p') +
      "\r\n\r\nbody";
  EXPECT_EQ(read(under, 4096).body, "body");
  // With 4096 the limit is passed after many feeds; with 100000 the whole response, end of head
  // included, comes in one feed and must still be refused.
  for (const std::size_t piece : {std::size_t{4096}, std::size_t{100'000}}) {
    EXPECT_EQ(read("HTTP/1.1 200 OK\r\n" + padding + "\r\nbody", piece).error,
              "the response head is larger than 65536 bytes");
  }

  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string long_extension =
      "2;" + std::string(kMaxChunkLineBytes, 'e') + "\r\nhi\r\n0\r\n\r\n";
  EXPECT_EQ(read(chunked + long_extension, 512).error, "a chunk line is longer than 1024 bytes");
  // "2;" and 1021 letters make a line of 1023 bytes, just inside the limit, where the extension
  // above makes 1026.
  const std::string short_extension =
      "2;" + std::string(kMaxChunkLineBytes - 3, 'e') + "\r\nhi\r\n0\r\n\r\n";
  EXPECT_EQ(read(chunked + short_extension, 512).body, "hi");
  // Trailer lines fall under the same limit as chunk size lines.
  const std::string long_trailer = "0\r\n" + std::string(kMaxChunkLineBytes, 't') + ": x\r\n\r\n";
  EXPECT_THAT(read(chunked + long_trailer, 512).error, HasSubstr("longer than 1024 bytes"));
}

TEST(HttpResponseStream, TheSinksRefusalStopsTheReading) {
  HttpResponseStream stream;
  std::size_t calls = 0;
  const auto refusing = [&](std::string_view) -> std::expected<void, std::string> {
    ++calls;
    return std::unexpected("disk full");
  };
  // Head and body come in one feed, so the status is already known when the sink refuses. Its
  // error text comes back unchanged, and the sink is not called again.
  auto fed = stream.feed("HTTP/1.1 200 OK\r\nContent-Length: 4\r\n\r\nabcd", refusing);
  ASSERT_FALSE(fed);
  EXPECT_EQ(fed.error(), "disk full");
  EXPECT_EQ(calls, 1u);
  EXPECT_EQ(stream.status(), 200);
}

}  // namespace
}  // namespace xelvo
