// Sets or unsets HOME for one test and puts the old value back, so "~" forms can be made
// to fail (HOME unset) or to resolve somewhere known.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace xelvo::testing {

class ScopedHome {
 public:
  explicit ScopedHome(const std::optional<std::string>& home) {
    if (const char* old = std::getenv("HOME")) old_ = old;
    set(home);
  }
  ScopedHome(const ScopedHome&) = delete;
  ScopedHome& operator=(const ScopedHome&) = delete;
  ~ScopedHome() { set(old_); }

 private:
  static void set(const std::optional<std::string>& home) {
    if (home) {
      ::setenv("HOME", home->c_str(), 1);
    } else {
      ::unsetenv("HOME");
    }
  }
  std::optional<std::string> old_;
};

}  // namespace xelvo::testing
