// The program's assembly of its commands: the one place that names every subsystem's
// commands, so the subsystems never need to know each other's.
#pragma once

#include "core/dispatcher.hpp"

namespace xelvo {

// The full table of the application: every command whose body is built.
Dispatcher make_command_table();

}  // namespace xelvo
