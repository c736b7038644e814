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

}  // namespace

void set_log_level(LogLevel level) {
  current_level = level;
}

std::string format_log_line(LogLevel level, std::string_view component, std::string_view message) {
  const auto now = std::chrono::system_clock::now();
  const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
  const auto millis =
      std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
  char fraction[8];
  std::snprintf(fraction, sizeof fraction, ".%03d", static_cast<int>(millis));
  std::string line;
  line.reserve(48 + component.size() + message.size());
  line.append(level_name(level)).append(" ").append(stamp).append(fraction);
  line.append(" [").append(component).append("] ");
  // One event, one line: a line feed inside a message must not start a fake line.
  for (char c : message) line.push_back(c == '\n' || c == '\r' ? ' ' : c);
  return line;
}

void log_line(LogLevel level, std::string_view component, std::string_view message) {
  if (level > current_level.load()) return;
  const std::string line = format_log_line(level, component, message) + "\n";
  std::FILE* stream = level == LogLevel::error ? stderr : stdout;
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stream);
  std::fflush(stream);
}

}  // namespace standin
