/*
 * Turns a record path pattern and a time into a segment name, finds the files that fit such a
 * pattern and reads their start times back, and converts times to and from RFC 3339 text. Names
 * carry local time without an offset, so the way back relies on the process having the same time
 * zone as when they were written. Both readers, of names and of RFC 3339 text, end in one range
 * check, so a time the clock cannot hold is turned away rather than overflowing.
 */
#include "standin/record_path.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <regex>
#include <system_error>

namespace standin {
namespace {

using std::chrono::system_clock;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that contains the searched text
  // is not expanded again. The searched text must not be empty.
  for (std::size_t at = text.find(from); at != std::string::npos;
       at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// The local date and time of a time point, with its microseconds (0 to 999999, also
// before the epoch).
struct LocalTime {
  std::tm fields{};
  long microseconds = 0;
};

LocalTime local_time_of(system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  LocalTime local;
  local.microseconds = static_cast<long>(micros % 1000000);
  // Division rounds towards zero, so a time before the epoch leaves a negative rest. At -1
  // microsecond, second 0 and rest -1 become second -1 and 999999.
  if (local.microseconds < 0) {
    local.microseconds += 1000000;
    --seconds;
  }
  localtime_r(&seconds, &local.fields);
  return local;
}

// The time of a count of seconds and microseconds, when the clock can hold it: a file name or
// a query may name any year up to 9999, and the clock's nanoseconds end in 2262.
std::optional<system_clock::time_point> time_point_of(std::time_t whole_seconds, long micros) {
  using std::chrono::floor;
  using std::chrono::seconds;
  constexpr auto kEarliest = floor<seconds>(system_clock::time_point::min()).time_since_epoch();
  constexpr auto kLatest = floor<seconds>(system_clock::time_point::max()).time_since_epoch();
  // The first and last second are refused as well: the clock's range begins and ends inside them,
  // so adding the microseconds could leave it.
  if (whole_seconds <= kEarliest.count() || whole_seconds >= kLatest.count()) return std::nullopt;
  return system_clock::from_time_t(whole_seconds) + std::chrono::microseconds(micros);
}

// A placeholder and the exact number of digits it stands for in a file name.
struct Field {
  std::string_view placeholder;
  int digits;
};

// The fields in the order their capture groups are numbered below.
constexpr Field kFields[] = {{"%Y", 4}, {"%m", 2}, {"%d", 2}, {"%H", 2},
                             {"%M", 2}, {"%S", 2}, {"%f", 6}};

// Makes literal pattern text match only itself: "a.b" becomes "a\.b", so the dot does not match
// any character.
std::string regex_escape(std::string_view text) {
  std::string escaped;
  for (char c : text) {
    if (std::string_view(".^$|()[]{}*+?\\").find(c) != std::string_view::npos) escaped += '\\';
    escaped += c;
  }
  return escaped;
}

}  // namespace

std::string expand_record_path(std::string_view pattern, std::string_view path_name,
                               system_clock::time_point time) {
  const LocalTime local_time = local_time_of(time);
  const std::tm& local = local_time.fields;
  const long fraction = local_time.microseconds;
  // Pads with zeros on the left, 71234 at width 6 giving "071234". Longer numbers stay whole; the
  // max keeps a negative difference from becoming a huge unsigned length.
  auto padded = [](long value, int width) {
    std::string text = std::to_string(value);
    return std::string(
               static_cast<std::size_t>(std::max<int>(0, width - static_cast<int>(text.size()))),
               '0') +
           text;
  };
  // The path name goes in before the time fields, as in find_segment_files, so that both read the
  // resulting pattern alike.
  std::string text = replace_all(std::string(pattern), "%path", path_name);
  text = replace_all(text, "%Y", padded(local.tm_year + 1900, 4));
  text = replace_all(text, "%m", padded(local.tm_mon + 1, 2));
  text = replace_all(text, "%d", padded(local.tm_mday, 2));
  text = replace_all(text, "%H", padded(local.tm_hour, 2));
  text = replace_all(text, "%M", padded(local.tm_min, 2));
  text = replace_all(text, "%S", padded(local.tm_sec, 2));
  text = replace_all(text, "%f", padded(fraction, 6));
  return text;
}

std::vector<SegmentFile> find_segment_files(std::string_view pattern, std::string_view path_name) {
  const std::string named = replace_all(std::string(pattern), "%path", path_name);
  // The fixed directory part: everything up to the last slash before the first placeholder.
  const std::size_t first_field = std::min(named.find('%'), named.size());
  const std::size_t slash = named.rfind('/', first_field);
  // For "/rec/%path/%Y-%m-%d" and the path "cam", the walk starts at "/rec/cam/" and "%Y-%m-%d" is
  // left to match. Without a slash the walk starts in the working directory.
  const std::string base = slash == std::string::npos ? "." : named.substr(0, slash + 1);
  const std::string rest = slash == std::string::npos ? named : named.substr(slash + 1);

  // Build a regular expression of the rest, remembering which group holds which field.
  std::string expression;
  // Entry g is the kFields index of capture group g + 1: "%d-%H" gives {2, 3}.
  std::vector<int> group_field;
  for (std::size_t i = 0; i < rest.size();) {
    bool matched = false;
    for (int f = 0; f < static_cast<int>(std::size(kFields)); ++f) {
      if (rest.compare(i, 2, kFields[f].placeholder) == 0) {
        expression += "([0-9]{" + std::to_string(kFields[f].digits) + "})";
        group_field.push_back(f);
        i += 2;
        matched = true;
        break;
      }
    }
    // A percent sign that opens none of the known fields is matched literally, like other text.
    if (!matched) expression += regex_escape(rest.substr(i++, 1));
  }
  expression += "\\.mp4";
  const std::regex file_pattern(expression);

  std::vector<SegmentFile> segments;
  std::error_code error;
  const std::filesystem::path base_dir(base);
  std::filesystem::recursive_directory_iterator walk(base_dir, error);
  // A directory that cannot be opened, such as one not created yet, counts as having no segments.
  if (error) return segments;
  for (auto entry = walk; entry != std::filesystem::recursive_directory_iterator();
       entry.increment(error)) {
    if (error) break;
    // A link is no segment of ours even where its name fits: whoever could write here would
    // otherwise have any file of the user's served, or deleted once it counts as old.
    if (!std::filesystem::is_regular_file(entry->symlink_status(error))) continue;
    // Relative to the base and with forward slashes, since the rest of the pattern may span
    // directories, as "%Y/%m/%d" does.
    const std::string relative = entry->path().lexically_relative(base_dir).generic_string();
    std::smatch groups;
    if (!std::regex_match(relative, groups, file_pattern)) continue;
    // In the order of kFields. A field the pattern lacks keeps its value here, so without %f a
    // segment starts at microsecond 0.
    long values[std::size(kFields)] = {1970, 1, 1, 0, 0, 0, 0};
    for (std::size_t g = 0; g < group_field.size(); ++g) {
      // The expression admits at most six digits per group, so the conversion cannot fail or
      // overflow.
      values[group_field[g]] = std::stol(groups[static_cast<int>(g + 1)].str());
    }
    std::tm local{};
    local.tm_year = static_cast<int>(values[0] - 1900);
    local.tm_mon = static_cast<int>(values[1] - 1);
    local.tm_mday = static_cast<int>(values[2]);
    local.tm_hour = static_cast<int>(values[3]);
    local.tm_min = static_cast<int>(values[4]);
    local.tm_sec = static_cast<int>(values[5]);
    // Lets the C library work out whether daylight saving time applies; 0 would read summer times
    // as standard time.
    local.tm_isdst = -1;
    const std::time_t seconds = std::mktime(&local);
    if (seconds == -1) continue;
    const auto start = time_point_of(seconds, values[6]);
    if (!start) continue;
    segments.push_back(SegmentFile{entry->path(), *start});
  }
  // Directory order is unspecified, and expired_segments stops at the first segment young enough
  // to keep, so it depends on this order.
  std::sort(segments.begin(), segments.end(),
            [](const SegmentFile& a, const SegmentFile& b) { return a.start < b.start; });
  return segments;
}

std::optional<system_clock::time_point> parse_rfc3339(std::string_view text) {
  // YYYY-MM-DDTHH:MM:SS
  if (text.size() < 20) return std::nullopt;
  // Does no bounds check of its own: the length test above covers the date and time, and the
  // offset branch checks its length before calling.
  auto number = [&](std::size_t at, std::size_t width) -> std::optional<int> {
    int value = 0;
    for (std::size_t i = at; i < at + width; ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
      value = value * 10 + (text[i] - '0');
    }
    return value;
  };
  const auto year = number(0, 4), month = number(5, 2), day = number(8, 2), hour = number(11, 2),
             minute = number(14, 2), second = number(17, 2);
  if (!year || !month || !day || !hour || !minute || !second || text[4] != '-' || text[7] != '-' ||
      (text[10] != 'T' && text[10] != 't') || text[13] != ':' || text[16] != ':') {
    return std::nullopt;
  }
  std::size_t at = 19;
  long micros = 0;
  if (at < text.size() && text[at] == '.') {
    ++at;
    int digits = 0;
    while (at < text.size() && text[at] >= '0' && text[at] <= '9') {
      // Digits past the sixth are read but dropped, so the fraction is cut, not rounded.
      if (digits < 6) micros = micros * 10 + (text[at] - '0');
      ++digits;
      ++at;
    }
    if (digits == 0) return std::nullopt;
    // Scales a short fraction up to microseconds: ".5" gives 5, then 500000.
    for (int d = digits; d < 6; ++d) micros *= 10;
  }
  long offset_seconds = 0;
  if (at < text.size() && (text[at] == 'Z' || text[at] == 'z')) {
    ++at;
  } else if (at + 6 == text.size() && (text[at] == '+' || text[at] == '-') && text[at + 3] == ':') {
    const auto offset_hours = number(at + 1, 2), offset_minutes = number(at + 4, 2);
    if (!offset_hours || !offset_minutes) return std::nullopt;
    // Seconds east of UTC: "+02:00" gives 7200 and "-03:30" gives -12600.
    offset_seconds = (*offset_hours * 3600L + *offset_minutes * 60L) * (text[at] == '-' ? -1 : 1);
    at += 6;
  } else {
    // A time without "Z" or an offset is refused, as it would not name one instant.
    return std::nullopt;
  }
  if (at != text.size()) return std::nullopt;
  std::tm utc{};
  utc.tm_year = *year - 1900;
  utc.tm_mon = *month - 1;
  utc.tm_mday = *day;
  utc.tm_hour = *hour;
  utc.tm_min = *minute;
  utc.tm_sec = *second;
  // The fields are read as if they were UTC, then the offset is taken off: 13:40 at +02:00 is
  // 11:40 UTC.
  return time_point_of(timegm(&utc) - offset_seconds, micros);
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  const LocalTime local_time = local_time_of(time);
  const std::tm& local = local_time.fields;
  const long fraction = local_time.microseconds;
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char text[64];
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    std::snprintf(text, sizeof text, "%s.%06ldZ", stamp, fraction);
  } else {
    // The sign is printed on its own, so hours and minutes are split from the positive value: -210
    // gives 3 and 30, written "-03:30".
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(text, sizeof text, "%s.%06ld%c%02ld:%02ld", stamp, fraction,
                  offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return text;
}

}  // namespace standin
