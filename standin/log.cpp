#include "standin/log.hpp"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <mutex>

namespace standin {
namespace {

std::atomic<LogLevel> current_level{LogLevel::info};
std::mutex output_mutex;

std::string_view level_name(LogLevel level) {
  switch (level) {
    case LogLevel::error:
      return "ERR";
    case LogLevel::warn:
      return "WAR";
    case LogLevel::info:
      return "INF";
    case LogLevel::debug:
      return "DEB";
  }
  return "INF";
}

// One event, one line: a line feed inside a message must not start a fake line.
void append_one_line(std::string& line, std::string_view message) {
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
}

void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

void set_log_level(LogLevel level) {
  current_level = level;
}

std::string format_log_line(LogLevel level, std::string_view component, std::string_view message) {
  const std::time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y/%m/%d %H:%M:%S", &local);
  std::string line;
  line.reserve(32 + component.size() + message.size());
  line.append(stamp).append(" ").append(level_name(level)).append(" ");
  if (!component.empty()) line.append("[").append(component).append("] ");
  append_one_line(line, message);
  return line;
}

void log_line(LogLevel level, std::string_view component, std::string_view message) {
  if (level > current_level.load()) return;
  write_line(format_log_line(level, component, message) + "\n");
}

void log_fatal(std::string_view message) {
  std::string line = "ERR: ";
  append_one_line(line, message);
  write_line(line + "\n");
}

}  // namespace standin
