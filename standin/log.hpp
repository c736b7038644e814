// The stand-in's log: one text line per event, "<LEVEL> <local time> [<component>] <message>".
// Errors go to standard error, everything else to standard output; each line is flushed at
// once because the control panel shows the lines as they come.
#pragma once

#include <string>
#include <string_view>

#include "standin/config.hpp"

namespace standin {

void set_log_level(LogLevel level);

void log_line(LogLevel level, std::string_view component, std::string_view message);

inline void log_info(std::string_view component, std::string_view message) {
  log_line(LogLevel::info, component, message);
}
inline void log_warn(std::string_view component, std::string_view message) {
  log_line(LogLevel::warn, component, message);
}
inline void log_error(std::string_view component, std::string_view message) {
  log_line(LogLevel::error, component, message);
}
inline void log_debug(std::string_view component, std::string_view message) {
  log_line(LogLevel::debug, component, message);
}

// The line log_line writes, without its line feed; separate so that tests can read it.
std::string format_log_line(LogLevel level, std::string_view component, std::string_view message);

}  // namespace standin
