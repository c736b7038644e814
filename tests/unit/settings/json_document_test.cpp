// The JSON reader's own rules: its nesting cap, and repeated members found at any depth.
#include "settings/json_document.hpp"

#include <gtest/gtest.h>

#include <string>

namespace xelvo {
namespace {

std::string nested(std::size_t depth, char open, char close, const std::string& inner = "1") {
  std::string text;
  for (std::size_t i = 0; i < depth; ++i) text += open == '{' ? std::string("{\"k\":") : "[";
  text += inner;
  for (std::size_t i = 0; i < depth; ++i) text += close;
  return text;
}

TEST(JsonDocument, NestingIsCappedAtSixtyFourLevels) {
  constexpr const char* kTooDeep = "JSON nesting is deeper than 64 levels";
  for (const char open : {'[', '{'}) {
    const char close = open == '[' ? ']' : '}';
    EXPECT_TRUE(JsonDocument::parse(nested(64, open, close))) << open;
    const auto deeper = JsonDocument::parse(nested(65, open, close));
    ASSERT_FALSE(deeper) << open;
    EXPECT_EQ(deeper.error(), kTooDeep) << open;
  }
  // 80 KB of "[" (which once cost gigabytes) ends at the cap, before the syntax error.
  const auto hostile = JsonDocument::parse(std::string(80 * 1024, '['));
  ASSERT_FALSE(hostile);
  EXPECT_EQ(hostile.error(), kTooDeep);
}

TEST(JsonDocument, RepeatedMembersAreFoundWhereTheyAre) {
  const auto document =
      JsonDocument::parse(R"({"s":{"a":1},"t":{"a":1,"a":2},"list":[{"a":1},{"a":1,"a":2}],)"
                          R"("a/b":{"~c":1,"~c":2},"a":{"b":{"~c":1}},"top":1,"top":2})");
  ASSERT_TRUE(document) << document.error();
  const JsonRef root = document->root();
  EXPECT_TRUE(root.member_repeated("top"));
  EXPECT_FALSE(root.member("s")->member_repeated("a"));
  EXPECT_TRUE(root.member("t")->member_repeated("a"));
  EXPECT_FALSE(root.member("list")->element(0).member_repeated("a"));
  EXPECT_TRUE(root.member("list")->element(1).member_repeated("a"));
  // "/" and "~" in names are escaped, so these two places stay apart.
  EXPECT_TRUE(root.member("a/b")->member_repeated("~c"));
  EXPECT_FALSE(root.member("a")->member("b")->member_repeated("~c"));
}

}  // namespace
}  // namespace xelvo
