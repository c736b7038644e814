#include "settings/rules.hpp"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <limits>
#include <optional>

#include "common/errors.hpp"

namespace xelvo {

namespace {

// An optional single leading "+", then one or more ASCII digits and nothing else; nothing
// when the text is not such a number or does not fit `max`.
std::optional<std::uint64_t> parse_decimal(std::string_view text, std::uint64_t max) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    if (value > (max - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  return value;
}

std::expected<std::uint16_t, std::string> parse_port_with_message(std::string_view text,
                                                                  std::string message) {
  const auto value = parse_decimal(text, std::numeric_limits<std::uint16_t>::max());
  if (!value || *value == 0) return std::unexpected(std::move(message));
  return static_cast<std::uint16_t>(*value);
}

constexpr std::uint64_t kBytesPerGigabyte = 1'000'000'000;

bool has_control_character(std::string_view text) {
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20 || byte == 0x7F) return true;
  }
  return false;
}

// The path the text names, before the checks on its bytes.
std::expected<std::filesystem::path, std::string> resolve_path(std::string_view text) {
  std::filesystem::path path;
  const bool home_form = !text.empty() && text.front() == '~' &&
                         (text.size() == 1 || text[1] == '/' || text[1] == '\\');
  if (home_form) {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return std::unexpected("Could not determine the home directory");
    std::string_view rest = text.substr(1);
    while (!rest.empty() && (rest.front() == '/' || rest.front() == '\\')) rest.remove_prefix(1);
    path = std::filesystem::path(home);
    // Joining an empty rest would add a trailing separator; the home directory is the answer.
    if (!rest.empty()) path /= std::filesystem::path(std::string(rest));
  } else {
    path = std::filesystem::path(std::string(text));
  }
  if (path.native().starts_with('/')) return path;

  // getcwd, not std::filesystem::current_path, so the error keeps its errno.
  std::string buffer(4096, '\0');
  while (::getcwd(buffer.data(), buffer.size()) == nullptr) {
    if (errno != ERANGE) {
      return std::unexpected("Could not resolve output directory: " + last_os_error());
    }
    buffer.resize(buffer.size() * 2);
  }
  buffer.resize(buffer.find('\0'));
  std::filesystem::path working_directory(buffer);
  // An empty text yields the working directory itself, without a trailing separator.
  if (path.empty()) return working_directory;
  return working_directory / path;
}

}  // namespace

std::expected<std::uint16_t, std::string> parse_port(std::string_view listener,
                                                     std::string_view text) {
  return parse_port_with_message(text, std::string(listener) + " port must be between 1 and 65535");
}

std::expected<std::uint16_t, std::string> parse_control_api_port(std::string_view text) {
  return parse_port_with_message(text, "Control API port must be between 1 and 65535");
}

std::expected<std::uint64_t, std::string> parse_retention_limit(std::string_view text) {
  const auto gigabytes = parse_decimal(text, std::numeric_limits<std::uint64_t>::max());
  if (!gigabytes) {
    return std::unexpected("Recording storage limit must be a whole number of gigabytes");
  }
  if (*gigabytes == 0) return std::unexpected("Recording storage limit must be at least 1 GB");
  if (*gigabytes > std::numeric_limits<std::uint64_t>::max() / kBytesPerGigabyte) {
    return std::unexpected("Recording storage limit is too large");
  }
  return *gigabytes * kBytesPerGigabyte;
}

std::expected<std::string, std::string> check_segment_duration(std::string_view text) {
  constexpr std::array<std::string_view, 5> kAccepted{"5m", "10m", "20m", "30m", "1h"};
  for (std::string_view accepted : kAccepted) {
    if (text == accepted) return std::string(text);
  }
  return std::unexpected("Recording segment duration must be 5m, 10m, 20m, 30m, or 1h");
}

// Checked on the resolved path, so HOME and the working directory are covered too. The
// kernel ends a path at its first NUL: "/home/u\0/x" would have the retention worker
// measure and prune the whole home directory; other control characters would reach
// MediaMTX's configuration. MediaMTX expands every "%" of its record path (%Y, %m, %path
// and the rest), so it would record into another directory than the one the limit keeps.
std::expected<std::filesystem::path, std::string> resolve_output_directory(std::string_view text) {
  auto path = resolve_path(text);
  if (!path) return path;
  if (has_control_character(path->native())) {
    return std::unexpected("Recordings directory contains a control character");
  }
  if (path->native().find('%') != std::string::npos) {
    return std::unexpected("Recordings directory cannot contain %");
  }
  return path;
}

}  // namespace xelvo
