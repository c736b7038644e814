#include "standin/session_secret.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace standin {
namespace {

TEST(SessionSecretTest, IsAFreshVersion4Uuid) {
  const std::regex uuid4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");
  std::set<std::string> seen;
  // Every hex digit outside the fixed version and variant bits takes several values.
  std::set<char> digits_at[36];
  for (int i = 0; i < 200; ++i) {
    const auto secret = new_session_secret();
    ASSERT_TRUE(secret.has_value()) << secret.error();
    EXPECT_TRUE(std::regex_match(*secret, uuid4)) << *secret;
    seen.insert(*secret);
    for (std::size_t at = 0; at < secret->size() && at < 36; ++at)
      digits_at[at].insert((*secret)[at]);
  }
  EXPECT_EQ(seen.size(), 200u);
  for (std::size_t at = 0; at < 36; ++at) {
    if (at == 8 || at == 13 || at == 14 || at == 18 || at == 23) continue;
    EXPECT_GT(digits_at[at].size(), (at == 19 ? 3u : 8u)) << "digit " << at;
  }
}

}  // namespace
}  // namespace standin
