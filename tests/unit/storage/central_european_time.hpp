// A test fixture that runs in Central European time with its summer rule, so that local
// times have a known offset in both seasons.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

namespace xelvo::testing {

class CentralEuropeanTime : public ::testing::Test {
 protected:
  CentralEuropeanTime() {
    if (const char* zone = std::getenv("TZ")) saved_ = zone;
    ::setenv("TZ", "CET-1CEST,M3.5.0,M10.5.0/3", 1);
    ::tzset();
  }
  ~CentralEuropeanTime() override {
    if (saved_) {
      ::setenv("TZ", saved_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }

 private:
  std::optional<std::string> saved_;
};

}  // namespace xelvo::testing
