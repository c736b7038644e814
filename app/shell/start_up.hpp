// Start-up failures are fatal: one message on standard error, then abort.
#pragma once

#include <string>

namespace xelvo::shell {

[[noreturn]] void fail_start_up(const std::string& message);

}  // namespace xelvo::shell
