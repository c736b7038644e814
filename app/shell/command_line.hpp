// The program's arguments: "--hidden" starts the panel in the tray, "--version" prints the
// version; anything else is refused with the usage line.
#pragma once

#include <cstdio>
#include <span>
#include <variant>

namespace xelvo::shell {

struct LaunchOptions {
  // The window starts hidden in the tray (iconified where there is no tray), and a launch
  // that finds a panel running shows nothing.
  bool hidden = false;
};

// What the launch does: run with these options, or end at once with this exit status after
// what it printed (the version on `out`, the usage line on `err`).
struct ExitNow {
  int status;
};

// The arguments after the program's name.
std::variant<LaunchOptions, ExitNow> read_command_line(std::span<const char* const> arguments,
                                                       std::FILE* out, std::FILE* err);

}  // namespace xelvo::shell
