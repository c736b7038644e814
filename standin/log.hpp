// The stand-in's log in the media server's own form, one line per event on standard output:
// "<local date and time> <LEVEL> [<component>] <message>", the component left out for the
// server as a whole. Each line is flushed at once because the control panel shows the lines
// as they come.
#pragma once

#include <filesystem>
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

// A line about one part of a path's work (its recorder), in the form the media server gives
// them: "[path <name>] [<part>] <message>".
inline void log_path_line(LogLevel level, std::string_view path, std::string_view part,
                          std::string_view message) {
  log_line(level, "",
           "[path " + std::string(path) + "] [" + std::string(part) + "] " + std::string(message));
}

// A failed operation on a file as the media server words it: "<operation> <path>:
// <description>", the system's description of `error` starting in lower case ("write
// /a.mp4: no space left on device").
std::string file_error(std::string_view operation, const std::filesystem::path& path, int error);

// The line log_line writes, without its line feed; separate so that tests can read it. An
// empty component names none.
std::string format_log_line(LogLevel level, std::string_view component, std::string_view message);

// Bytes from the network (a request's path) as log text: C0 controls, DEL, C1 controls,
// U+2028, U+2029 and every byte of an invalid UTF-8 sequence written as "\xNN" per byte,
// everything else as it came.
std::string escape_for_log(std::string_view bytes);

// The one line of an error that ends the server before it runs: "ERR: <message>".
void log_fatal(std::string_view message);

}  // namespace standin
