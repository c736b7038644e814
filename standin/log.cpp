#include "standin/log.hpp"

#include <atomic>
#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstring>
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

void append_escaped_byte(std::string& out, unsigned char byte) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.append("\\x").push_back(kHex[byte >> 4]);
  out.push_back(kHex[byte & 0x0f]);
}

// The length of the well-formed UTF-8 sequence at the start of `bytes` (RFC 3629: no
// overlong forms, no surrogates, nothing above U+10FFFF), or 0 if there is none.
std::size_t utf8_sequence_length(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const auto continuation = [&](std::size_t i) {
    return i < bytes.size() && (at(i) & 0xc0) == 0x80;
  };
  const unsigned char lead = at(0);
  if (lead < 0x80) return 1;
  if (lead >= 0xc2 && lead <= 0xdf) return continuation(1) ? 2 : 0;
  if (lead >= 0xe0 && lead <= 0xef) {
    if (!continuation(1) || !continuation(2)) return 0;
    if (lead == 0xe0 && at(1) < 0xa0) return 0;   // overlong
    if (lead == 0xed && at(1) >= 0xa0) return 0;  // surrogate
    return 3;
  }
  if (lead >= 0xf0 && lead <= 0xf4) {
    if (!continuation(1) || !continuation(2) || !continuation(3)) return 0;
    if (lead == 0xf0 && at(1) < 0x90) return 0;   // overlong
    if (lead == 0xf4 && at(1) >= 0x90) return 0;  // above U+10FFFF
    return 4;
  }
  return 0;
}

// Whether a well-formed sequence is a character that a terminal or the panel's line reader
// would act on: C1 controls (U+0080 to U+009F) and the line and paragraph separators.
bool is_unsafe_character(std::string_view sequence) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(sequence[i]); };
  if (sequence.size() == 2) return at(0) == 0xc2 && at(1) <= 0x9f;
  return sequence.size() == 3 && at(0) == 0xe2 && at(1) == 0x80 && (at(2) == 0xa8 || at(2) == 0xa9);
}

// Appends `bytes` with every control, separator and invalid byte escaped; with
// `blank_line_breaks`, line feeds and carriage returns become blanks instead (our own
// messages may span lines; the log keeps one event per line).
void append_escaped(std::string& out, std::string_view bytes, bool blank_line_breaks) {
  while (!bytes.empty()) {
    const unsigned char first = static_cast<unsigned char>(bytes.front());
    if (blank_line_breaks && (first == '\n' || first == '\r')) {
      out.push_back(' ');
      bytes.remove_prefix(1);
      continue;
    }
    const std::size_t length = utf8_sequence_length(bytes);
    if (length == 0 || (length == 1 && (first < 0x20 || first == 0x7f)) ||
        is_unsafe_character(bytes.substr(0, length))) {
      // An invalid sequence is escaped one byte at a time, so that what follows it is read
      // afresh.
      const std::size_t escaped = length == 0 ? 1 : length;
      for (std::size_t i = 0; i < escaped; ++i) {
        append_escaped_byte(out, static_cast<unsigned char>(bytes[i]));
      }
      bytes.remove_prefix(escaped);
      continue;
    }
    out.append(bytes.substr(0, length));
    bytes.remove_prefix(length);
  }
}

// One event, one line: a line feed inside a message must not start a fake line, and bytes
// that reached a message from the network must not act on the reader's terminal.
void append_one_line(std::string& line, std::string_view message) {
  append_escaped(line, message, true);
}

void write_line(const std::string& line) {
  std::lock_guard lock(output_mutex);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

}  // namespace

std::string escape_for_log(std::string_view bytes) {
  std::string escaped;
  escaped.reserve(bytes.size());
  append_escaped(escaped, bytes, false);
  return escaped;
}

std::string file_error(std::string_view operation, const std::filesystem::path& path, int error) {
  std::string description = std::strerror(error);
  if (!description.empty()) {
    description[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(description[0])));
  }
  return std::string(operation) + " " + path.string() + ": " + description;
}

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
