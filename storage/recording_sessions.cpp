#include "storage/recording_sessions.hpp"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <ctime>

namespace xelvo {

namespace {

// Reads exactly `digits` decimal digits at `at`, advancing past them.
std::optional<int> read_digits(std::string_view text, std::size_t& at, std::size_t digits) {
  if (at + digits > text.size()) return std::nullopt;
  int value = 0;
  for (std::size_t i = 0; i < digits; ++i) {
    const char c = text[at + i];
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  at += digits;
  return value;
}

bool read_separator(std::string_view text, std::size_t& at, char separator) {
  if (at >= text.size() || text[at] != separator) return false;
  ++at;
  return true;
}

// The file name without the scan's directory text in front, when it names a file directly
// inside the directory (a scan joins the directory and the names below it).
std::optional<std::string> direct_name(const std::filesystem::path& directory,
                                       const std::filesystem::path& file) {
  std::string_view rest = file.native();
  if (!rest.starts_with(directory.native())) return std::nullopt;
  rest.remove_prefix(directory.native().size());
  while (rest.starts_with('/')) rest.remove_prefix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos) return std::nullopt;
  return std::string(rest);
}

// A local time one zone rule cannot give twice or skip lies at least this far from every
// change of the UTC offset; the largest changes there have been are a day.
constexpr std::time_t kOffsetChangeReach = 25 * 3600;

std::optional<long> utc_offset_at(std::time_t moment, std::tm& local) {
  if (::localtime_r(&moment, &local) == nullptr) return std::nullopt;
  return local.tm_gmtoff;
}

bool same_fields(const std::tm& a, const std::tm& b) {
  return a.tm_year == b.tm_year && a.tm_mon == b.tm_mon && a.tm_mday == b.tm_mday &&
         a.tm_hour == b.tm_hour && a.tm_min == b.tm_min && a.tm_sec == b.tm_sec;
}

// mktime of `fields` (tm_isdst -1) at a fraction of its cost: glibc's mktime checks the zone
// file on disk at every call, a system call per segment of a listing. Away from any change
// of offset the local time has exactly one moment, which localtime_r confirms; anywhere
// else, where skipped and repeated times are mktime's to settle, mktime answers.
std::optional<std::time_t> local_moment(std::tm fields) {
  using namespace std::chrono;
  const auto day = year_month_day(year(fields.tm_year + 1900), month(fields.tm_mon + 1),
                                  std::chrono::day(fields.tm_mday));
  if (day.ok() && fields.tm_sec < 60) {
    const std::time_t as_utc = system_clock::to_time_t(
        sys_days(day) + hours(fields.tm_hour) + minutes(fields.tm_min) + seconds(fields.tm_sec));
    std::tm local{};
    const auto guessed_offset = utc_offset_at(as_utc, local);
    if (guessed_offset) {
      const std::time_t moment = as_utc - *guessed_offset;
      const auto offset = utc_offset_at(moment, local);
      std::tm around{};
      if (offset && same_fields(local, fields) &&
          utc_offset_at(moment - kOffsetChangeReach, around) == offset &&
          utc_offset_at(moment + kOffsetChangeReach, around) == offset) {
        return moment;
      }
    }
  }
  const std::time_t moment = std::mktime(&fields);
  if (moment == static_cast<std::time_t>(-1)) return std::nullopt;
  return moment;
}

std::int64_t microseconds_of(double seconds) {
  return static_cast<std::int64_t>(std::llround(seconds * 1e6));
}

}  // namespace

std::optional<std::int64_t> segment_start_from_name(std::string_view file_name) {
  const std::size_t dot = file_name.rfind('.');
  if (dot == std::string_view::npos) return std::nullopt;
  const std::string_view stem = file_name.substr(0, dot);
  std::size_t at = 0;
  std::tm fields{};
  const auto year = read_digits(stem, at, 4);
  if (!year || !read_separator(stem, at, '-')) return std::nullopt;
  const auto month = read_digits(stem, at, 2);
  if (!month || !read_separator(stem, at, '-')) return std::nullopt;
  const auto day = read_digits(stem, at, 2);
  if (!day || !read_separator(stem, at, '_')) return std::nullopt;
  const auto hour = read_digits(stem, at, 2);
  if (!hour || !read_separator(stem, at, '-')) return std::nullopt;
  const auto minute = read_digits(stem, at, 2);
  if (!minute || !read_separator(stem, at, '-')) return std::nullopt;
  const auto second = read_digits(stem, at, 2);
  if (!second || !read_separator(stem, at, '-')) return std::nullopt;
  const auto fraction = read_digits(stem, at, 6);
  if (!fraction || at != stem.size()) return std::nullopt;
  if (*month < 1 || *month > 12 || *day < 1 || *day > 31 || *hour > 23 || *minute > 59 ||
      *second > 60) {
    return std::nullopt;
  }
  fields.tm_year = *year - 1900;
  fields.tm_mon = *month - 1;
  fields.tm_mday = *day;
  fields.tm_hour = *hour;
  fields.tm_min = *minute;
  fields.tm_sec = *second;
  // The name is local time; the C library decides whether daylight saving applied.
  fields.tm_isdst = -1;
  const auto seconds = local_moment(fields);
  if (!seconds) return std::nullopt;
  return static_cast<std::int64_t>(*seconds) * 1'000'000 + *fraction;
}

std::vector<RecordingSession> group_recording_sessions(std::vector<RecordingSegment> segments) {
  std::stable_sort(
      segments.begin(), segments.end(),
      [](const RecordingSegment& a, const RecordingSegment& b) { return a.start_us < b.start_us; });
  std::vector<RecordingSession> sessions;
  std::int64_t session_end = 0;
  for (RecordingSegment& segment : segments) {
    const std::int64_t end = segment.start_us + microseconds_of(segment.seconds);
    if (sessions.empty() || segment.start_us > session_end + kSessionJoinMicroseconds) {
      RecordingSession session;
      session.start_us = segment.start_us;
      sessions.push_back(std::move(session));
      session_end = end;
    }
    RecordingSession& session = sessions.back();
    session_end = std::max(session_end, end);
    session.seconds += segment.seconds;
    session.bytes += segment.bytes;
    session.being_written = session.being_written || segment.being_written;
    session.segments.push_back(std::move(segment));
  }
  std::reverse(sessions.begin(), sessions.end());
  return sessions;
}

std::expected<std::vector<RecordingSession>, std::string> recording_sessions_of(
    const std::filesystem::path& directory, const std::vector<Recording>& recordings,
    const BeingWritten& being_written, const DurationOf& duration_of) {
  // Once per listing what mktime would do for every name: pick up a zone changed since.
  ::tzset();
  std::vector<RecordingSegment> segments;
  for (const Recording& recording : recordings) {
    auto name = direct_name(directory, recording.path);
    if (!name || !has_mp4_extension(*name)) continue;
    RecordingSegment segment;
    segment.name = std::move(*name);
    segment.bytes = recording.size;
    segment.being_written = being_written && being_written(recording);
    if (auto seconds = duration_of(recording)) {
      segment.seconds = *seconds;
    } else if (!segment.being_written) {
      return std::unexpected(std::move(seconds.error()));
    }
    const auto named_start = segment_start_from_name(segment.name);
    segment.start_us = named_start ? *named_start
                                   : recording.modified.seconds * 1'000'000 +
                                         recording.modified.nanoseconds / 1'000 -
                                         microseconds_of(segment.seconds);
    segments.push_back(std::move(segment));
  }
  return group_recording_sessions(std::move(segments));
}

std::string local_iso_time(std::int64_t microseconds) {
  // Whole seconds toward the past, so that a start before the epoch reads as its second.
  std::int64_t seconds = microseconds / 1'000'000;
  if (microseconds % 1'000'000 < 0) --seconds;
  const std::time_t time = static_cast<std::time_t>(seconds);
  std::tm local{};
  if (::localtime_r(&time, &local) == nullptr) return {};
  const long offset_minutes = local.tm_gmtoff / 60;
  const long offset = offset_minutes < 0 ? -offset_minutes : offset_minutes;
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d%c%02ld:%02ld",
                local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min,
                local.tm_sec, offset_minutes < 0 ? '-' : '+', offset / 60, offset % 60);
  return text;
}

}  // namespace xelvo
