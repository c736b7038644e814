#include "standin/playback.hpp"

#include <glib.h>

#include <algorithm>
#include <cmath>

#include "common/json.hpp"
#include "standin/auth.hpp"
#include "standin/media_window.hpp"
#include "standin/mp4_duration.hpp"
#include "standin/path_registry.hpp"
#include "standin/playback_window.hpp"
#include "standin/record_path.hpp"

namespace standin {
namespace {

using std::chrono::microseconds;
using TimePoint = std::chrono::system_clock::time_point;

// A recording's first segment is named after the wall-clock time its first frame reached
// the recorder and each later one by stream time from there, so consecutive segments meet
// within rounding; segments of other recorders (a restart, another server) may be off by a
// frame's delivery delay. A second covers that, while a publisher that stops and comes back
// leaves a longer pause.
constexpr microseconds kConsecutiveTolerance = std::chrono::seconds(1);
// Longest window a client may ask for (ten years); it keeps the microsecond arithmetic of a
// window's end far from overflowing. A fragmented answer of any length is streamed.
constexpr microseconds kMaxRequestedDuration = std::chrono::hours(24 * 3650);
// Any duration written for a window fits in this many characters ("87599h59m59.999999s" is
// 19); longer texts are refused before their numbers are read.
constexpr std::size_t kMaxDurationText = 32;

std::string query_escape(const std::string& text) {
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result(escaped);
  g_free(escaped);
  return result;
}

std::string format_seconds(microseconds duration) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", static_cast<double>(duration.count()) / 1e6);
  std::string trimmed(text);
  while (trimmed.back() == '0') trimmed.pop_back();
  if (trimmed.back() == '.') trimmed.pop_back();
  return trimmed;
}

microseconds seconds_to_micros(double seconds) {
  return microseconds(static_cast<long long>(std::llround(seconds * 1e6)));
}

TimePoint run_end(const RecordedRun& run) {
  return run.start + run.duration;
}

// The optional RFC 3339 query parameter `key`; an unreadable one is an error.
std::expected<std::optional<TimePoint>, std::string> optional_time(const HttpRequest& request,
                                                                   const std::string& key) {
  const auto item = request.query.find(key);
  if (item == request.query.end()) return std::nullopt;
  auto time = parse_rfc3339(item->second);
  if (!time) return std::unexpected("invalid " + key);
  return time;
}

HttpAnswer answer_list(const std::vector<RecordedRun>& runs, const HttpRequest& request,
                       const std::string& name) {
  const auto start = optional_time(request, "start");
  const auto end = optional_time(request, "end");
  if (!start) return json_error(400, start.error());
  if (!end) return json_error(400, end.error());
  xelvo::Json list = xelvo::Json::array();
  for (const auto& run : runs) {
    TimePoint from = run.start;
    TimePoint to = run_end(run);
    if (*start) from = std::max(from, **start);
    if (*end) to = std::min(to, **end);
    if (to <= from) continue;
    const std::string from_text = format_rfc3339(from);
    const auto duration = std::chrono::duration_cast<microseconds>(to - from);
    const std::string url = "http://" + request.host + "/get?path=" + query_escape(name) +
                            "&start=" + query_escape(from_text) +
                            "&duration=" + format_seconds(duration);
    list.push_back(xelvo::Json{{"start", from_text},
                               {"duration", static_cast<double>(duration.count()) / 1e6},
                               {"url", url}});
  }
  if (list.empty()) return json_error(404, "no recordings found");
  return HttpAnswer{200, "application/json", list.dump(), {}, {}};
}

// The segments to cut [start, end) from: those of the first run reaching into the window,
// from the last one that starts at or before `start`.
std::vector<SegmentToCut> segments_for(const std::vector<RecordedRun>& runs, TimePoint start,
                                       TimePoint end) {
  for (const auto& run : runs) {
    if (run_end(run) <= start || run.start >= end) continue;
    std::size_t first = 0;
    while (first + 1 < run.segments.size() && run.segments[first + 1].start <= start) ++first;
    std::vector<SegmentToCut> segments;
    for (std::size_t i = first; i < run.segments.size(); ++i) {
      segments.push_back(SegmentToCut{run.segments[i].file, run.segments[i].start});
    }
    return segments;
  }
  return {};
}

HttpAnswer answer_get(const std::vector<RecordedRun>& runs, const HttpRequest& request) {
  const auto start_item = request.query.find("start");
  const auto duration_item = request.query.find("duration");
  if (start_item == request.query.end() || duration_item == request.query.end()) {
    return json_error(400, "the start and duration parameters are required");
  }
  const auto start = parse_rfc3339(start_item->second);
  if (!start) return json_error(400, "invalid start");
  const auto duration = parse_playback_duration(duration_item->second);
  if (!duration) return json_error(400, "invalid duration");
  const auto format_item = request.query.find("format");
  const std::string format = format_item == request.query.end() ? "fmp4" : format_item->second;
  if (format != "fmp4" && format != "mp4") return json_error(400, "invalid format");

  const TimePoint end = window_end(*start, *duration);
  const auto segments = segments_for(runs, *start, end);
  if (segments.empty()) return json_error(404, "no recordings found");
  HttpAnswer answer;
  answer.pending = window_answer(segments, *start, end, format == "mp4");
  return answer;
}

// A /list or /get answer once the path's segments are measured, one segment per step: a
// long recording has thousands, each read to its last fragment.
class RecordingsAnswer : public PendingAnswer {
 public:
  RecordingsAnswer(std::vector<SegmentFile> files, HttpRequest request, std::string name)
      : files_(std::move(files)), request_(std::move(request)), name_(std::move(name)) {}

  std::optional<HttpAnswer> step() override {
    if (window_) return window_->step();
    if (next_ < files_.size()) {
      const SegmentFile& segment = files_[next_++];
      if (auto duration = mp4_duration_seconds(segment.file)) {
        spans_.push_back(RecordedSpan{segment.file, segment.start, *duration});
      }
      return std::nullopt;
    }
    const auto runs = join_consecutive(spans_);
    if (request_.path == "/list") return answer_list(runs, request_, name_);
    HttpAnswer answer = answer_get(runs, request_);
    if (!answer.pending) return answer;
    window_ = std::move(answer.pending);
    return std::nullopt;
  }

 private:
  std::vector<SegmentFile> files_;
  HttpRequest request_;
  std::string name_;
  std::size_t next_ = 0;
  std::vector<RecordedSpan> spans_;
  std::shared_ptr<PendingAnswer> window_;
};

}  // namespace

std::vector<RecordedRun> join_consecutive(const std::vector<RecordedSpan>& spans) {
  std::vector<RecordedRun> runs;
  for (const auto& span : spans) {
    const TimePoint span_end = span.start + seconds_to_micros(span.duration);
    if (!runs.empty()) {
      RecordedRun& run = runs.back();
      const auto gap = span.start - run_end(run);
      if (gap <= kConsecutiveTolerance && gap >= -kConsecutiveTolerance) {
        run.segments.push_back(span);
        run.duration =
            std::max(run.duration, std::chrono::duration_cast<microseconds>(span_end - run.start));
        continue;
      }
    }
    runs.push_back(RecordedRun{{span}, span.start, seconds_to_micros(span.duration)});
  }
  return runs;
}

std::optional<microseconds> parse_playback_duration(std::string_view text) {
  if (text.size() > kMaxDurationText) return std::nullopt;
  std::optional<microseconds> duration;
  const bool decimal = !text.empty() &&
                       text.find_first_not_of("0123456789.") == std::string_view::npos &&
                       std::count(text.begin(), text.end(), '.') <= 1 && text != ".";
  if (decimal) {
    const double seconds = std::strtod(std::string(text).c_str(), nullptr);
    if (seconds < static_cast<double>(kMaxRequestedDuration.count()) / 1e6) {
      duration = seconds_to_micros(seconds);
    }
  } else {
    duration = parse_duration(text);
  }
  if (!duration || *duration <= microseconds::zero() || *duration > kMaxRequestedDuration) {
    return std::nullopt;
  }
  return duration;
}

TimePoint window_end(TimePoint start, microseconds duration) {
  // A start any client may send reaches up to the clock's last second; the duration's
  // bound keeps `max - duration` itself in range.
  if (start > TimePoint::max() - duration) return TimePoint::max();
  return start + duration;
}

HttpAnswer answer_playback(const Config& config, const HttpRequest& request) {
  if (request.method != "GET") return json_error(405, "method not allowed");
  if (request.path != "/list" && request.path != "/get") return json_error(404, "not found");
  auto path_item = request.query.find("path");
  if (path_item == request.query.end() || path_item->second.empty()) {
    return json_error(400, "the path parameter is missing");
  }
  const std::string& name = path_item->second;
  if (!is_valid_path_name(name)) return json_error(400, "invalid path name");
  const auto credentials =
      request.authorization ? parse_basic_authorization(*request.authorization) : std::nullopt;
  if (!is_authorized(config.users, Action::playback, name, credentials, request.client_address)) {
    return unauthorized();
  }
  const PathEntry* entry = find_path(config, name);
  if (entry == nullptr) return json_error(404, "path '" + name + "' is not configured");
  HttpAnswer answer;
  answer.pending = std::make_shared<RecordingsAnswer>(
      find_segment_files(entry->settings.record_path, name), request, name);
  return answer;
}

}  // namespace standin
