#include "app/shell/command_line.hpp"

#include <string_view>

#include "app/shell/shell_identity.hpp"

namespace xelvo::shell {

namespace {

// The exit status of a command line the program does not understand, as getopt programs do.
constexpr int kUsageStatus = 2;

}  // namespace

std::variant<LaunchOptions, ExitNow> read_command_line(std::span<const char* const> arguments,
                                                       std::FILE* out, std::FILE* err) {
  LaunchOptions options;
  for (const std::string_view argument : arguments) {
    if (argument == "--hidden") {
      options.hidden = true;
    } else if (argument == "--version") {
      std::fprintf(out, "%s %s\n", kProductName, kVersion);
      return ExitNow{0};
    } else {
      std::fprintf(err, "Usage: %s [--hidden | --version]\n", kProductName);
      return ExitNow{kUsageStatus};
    }
  }
  return options;
}

}  // namespace xelvo::shell
