#include "standin/refusal_log.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace standin {
namespace {

using namespace std::chrono;

class RefusalLogTest : public ::testing::Test {
 protected:
  RefusalLog log{[this](const std::string& line) { lines.push_back(line); },
                 [this] { return now; }};
  std::vector<std::string> lines;
  steady_clock::time_point now = steady_clock::time_point() + hours(1);
};

TEST_F(RefusalLogTest, AFloodGivesOneLinePerClientAndSecondAndThenTheCount) {
  for (int i = 0; i < 1000; ++i) {
    log.refused("10.0.0.1", "refused A" + std::to_string(i));
    if (i % 2 == 0) log.refused("10.0.0.2", "refused B" + std::to_string(i));
  }
  EXPECT_EQ(lines, (std::vector<std::string>{"refused A0", "refused B0"}));

  now += milliseconds(999);
  log.flush();
  EXPECT_EQ(lines.size(), 2u) << "a client's second is not over yet";

  now += milliseconds(1);
  log.refused("10.0.0.1", "refused A again");
  log.flush();
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "refused A0", "refused B0", "999 more refused requests from 10.0.0.1",
                       "refused A again", "499 more refused requests from 10.0.0.2"}));
}

TEST_F(RefusalLogTest, AQuietClientIsForgottenAndItsNextRefusalLoggedAgain) {
  log.refused("10.0.0.1", "first");
  now += seconds(5);
  log.flush();
  log.refused("10.0.0.1", "second");
  EXPECT_EQ(lines, (std::vector<std::string>{"first", "second"}));
}

}  // namespace
}  // namespace standin
