// The stand-in's log lines with bytes that came from the network.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "standin/log.hpp"

namespace standin {
namespace {

TEST(LogTest, NetworkBytesAreEscapedByteByByte) {
  struct Case {
    std::string bytes;
    std::string logged;
  };
  const std::vector<Case> cases = {
      {"/dozuzuz/whip", "/dozuzuz/whip"},
      {"/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x8e\xa5", "/caf\xc3\xa9/\xe2\x82\xac/\xf0\x9f\x8e\xa5"},
      {std::string("\x00\x01\x1b[31mred\t\n\r\x1f", 14),
       "\\x00\\x01\\x1b[31mred\\x09\\x0a\\x0d\\x1f"},
      {"a\x7f"
       "b",
       "a\\x7fb"},
      {"\xc2\x80\xc2\x85\xc2\x9f\xc2\xa0", "\\xc2\\x80\\xc2\\x85\\xc2\\x9f\xc2\xa0"},
      {"x\xe2\x80\xa8y\xe2\x80\xa9z\xe2\x80\xa7", "x\\xe2\\x80\\xa8y\\xe2\\x80\\xa9z\xe2\x80\xa7"},
      // Invalid: a lone continuation, a cut sequence, overlong forms, a surrogate, above
      // U+10FFFF, bytes that never start one; what follows is read afresh.
      {"\x80", "\\x80"},
      {"\xe2\x80/", "\\xe2\\x80/"},
      {"\xc0\xaf\xe0\x80\xaf", "\\xc0\\xaf\\xe0\\x80\\xaf"},
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},
      {"\xff\xfe\xc3\xa9", "\\xff\\xfe\xc3\xa9"},
  };
  for (const Case& c : cases) EXPECT_EQ(escape_for_log(c.bytes), c.logged) << c.logged;
}

// Whatever reaches a message, the line holds printable text only; our own line breaks
// become blanks.
TEST(LogTest, EveryLineIsOneLineOfPrintableText) {
  const std::string line = format_log_line(LogLevel::info, "WebRTC",
                                           "first\nsecond\r\x1b]0;title\x07 \xc2\x9b"
                                           "2J \xe2\x80\xa8 \xff");
  EXPECT_TRUE(
      line.ends_with("INF [WebRTC] first second \\x1b]0;title\\x07 \\xc2\\x9b2J "
                     "\\xe2\\x80\\xa8 \\xff"))
      << line;
}

}  // namespace
}  // namespace standin
