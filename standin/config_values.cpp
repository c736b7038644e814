// The configuration's value syntaxes (durations, listen addresses, path names) and the
// lookup of a path's settings; none of them needs the YAML parser.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "standin/config.hpp"

namespace standin {

// The switch has no default, so compilers can warn when a new Action lacks a name. The last return
// serves only values outside the enumeration.
std::string_view action_name(Action action) {
  switch (action) {
    case Action::publish:
      return "publish";
    case Action::read:
      return "read";
    case Action::playback:
      return "playback";
    case Action::api:
      return "api";
  }
  return "unknown";
}

// Adds up pairs of a number and a unit until the text is used up: "1h30m" gives 3,600,000,000 +
// 1,800,000,000 = 5,400,000,000 microseconds. Units may come in any order and may repeat. Signs
// and spaces are refused because each pair must start with a digit or a point.
std::optional<std::chrono::microseconds> parse_duration(std::string_view text) {
  // Far more than any duration the server can use; a longer number would not even fit a
  // double (std::stod refuses it by throwing).
  constexpr std::size_t kMaxDurationDigits = 24;
  static const std::vector<std::pair<std::string_view, double>> units = {
      {"ns", 1e-3}, {"us", 1.0}, {"µs", 1.0},   {"ms", 1e3},
      {"s", 1e6},   {"m", 60e6}, {"h", 3600e6}, {"d", 86400e6}};
  if (text.empty()) return std::nullopt;
  // The one number accepted without a unit; "5" is refused.
  if (text == "0") return std::chrono::microseconds::zero();
  double total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    bool seen_digit = false;
    bool seen_point = false;
    // A second point ends the number, so "1.2.3s" reads 1.2 and then fails because no unit starts
    // with ".3s".
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !seen_point))) {
      seen_point = seen_point || text[digits] == '.';
      seen_digit = seen_digit || text[digits] != '.';
      ++digits;
    }
    // Without a digit, as in "." or "h", std::stod would throw. The length limit counts the point
    // as well.
    if (!seen_digit || digits > kMaxDurationDigits) return std::nullopt;
    const double number = std::stod(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    const std::pair<std::string_view, double>* unit = nullptr;
    for (const auto& candidate : units) {
      // "ms" before "m": the longest unit that matches wins.
      if (text.starts_with(candidate.first) &&
          (unit == nullptr || candidate.first.size() > unit->first.size())) {
        unit = &candidate;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->first.size());
    total += number * unit->second;
  }
  // The limit is about 11,574 days, so "11574d" passes and "11575d" does not. It also keeps the
  // total within what the conversion to long long can hold.
  if (total > 1e15) return std::nullopt;
  // Rounds to the nearest microsecond: "1600ns" becomes 2 and "400ns" becomes 0.
  return std::chrono::microseconds(static_cast<long long>(std::llround(total)));
}

// Splits at the last colon, since an IPv6 host holds colons itself: "[::1]:8889" gives host "::1"
// and port 8889. Without brackets "::1:8889" is refused, because its last group could belong to
// the address.
std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || port.size() > 10) return std::nullopt;
  unsigned long value = 0;
  for (char digit : port) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(digit - '0');
  }
  // Port 0 is refused because it asks the system to pick a port, which clients could not know.
  if (value == 0 || value > 65535) return std::nullopt;
  return ListenAddress{std::string(host), static_cast<unsigned>(value), std::string(text)};
}

bool is_valid_path_name(std::string_view name) {
  if (name.empty() || name.size() > kMaxPathNameLength) return false;
  std::size_t component_start = 0;
  // Runs one step past the end so that the last component is checked like those before a slash. In
  // "cam/" that step finds an empty component and refuses the name. The end is tested first, so
  // name[i] is never read there.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view component = name.substr(component_start, i - component_start);
      if (component.empty() || component == "." || component == "..") return false;
      component_start = i + 1;
      continue;
    }
    const char c = name[i];
    // "%" is not allowed, so a name cannot bring a field of its own into the record path pattern.
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

const PathEntry* find_path(const Config& config, std::string_view name) {
  // Needed before the catch-all, which would otherwise accept any text, such as "../x".
  if (!is_valid_path_name(name)) return nullptr;
  // All exact names are tried first, so a catch-all placed earlier in the file does not hide a
  // path's own entry. The returned pointer leads into config.paths and is valid only while that
  // list is unchanged.
  for (const auto& entry : config.paths) {
    if (entry.name == name) return &entry;
  }
  for (const auto& entry : config.paths) {
    if (entry.name == "all_others" || entry.name == "all") return &entry;
  }
  return nullptr;
}

}  // namespace standin
