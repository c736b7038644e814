#include "app/shell/start_up.hpp"

#include <cstdio>
#include <cstdlib>

namespace xelvo::shell {

void fail_start_up(const std::string& message) {
  std::fprintf(stderr, "xelvo-media-server: %s\n", message.c_str());
  std::fflush(stderr);
  std::abort();
}

}  // namespace xelvo::shell
