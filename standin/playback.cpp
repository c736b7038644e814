#include "standin/playback.hpp"

#include <glib.h>

#include <cmath>
#include <cstdlib>

#include "common/json.hpp"
#include "standin/auth.hpp"
#include "standin/mp4_duration.hpp"
#include "standin/path_registry.hpp"
#include "standin/record_path.hpp"

namespace standin {
namespace {

std::string query_escape(const std::string& text) {
  char* escaped = g_uri_escape_string(text.c_str(), nullptr, FALSE);
  std::string result(escaped);
  g_free(escaped);
  return result;
}

std::string format_seconds(double seconds) {
  char text[32];
  std::snprintf(text, sizeof text, "%.6f", seconds);
  std::string trimmed(text);
  while (trimmed.back() == '0') trimmed.pop_back();
  if (trimmed.back() == '.') trimmed.pop_back();
  return trimmed;
}

}  // namespace

std::vector<RecordedSpan> list_recordings(const PathSettings& settings, const std::string& name) {
  std::vector<RecordedSpan> spans;
  for (const auto& segment : find_segment_files(settings.record_path, name)) {
    auto duration = mp4_duration_seconds(segment.file);
    if (!duration) continue;
    spans.push_back(RecordedSpan{segment.file, segment.start, *duration});
  }
  return spans;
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
  const auto spans = list_recordings(entry->settings, name);

  if (request.path == "/list") {
    if (spans.empty()) return json_error(404, "no recordings found");
    xelvo::Json list = xelvo::Json::array();
    for (const auto& span : spans) {
      const std::string start = format_rfc3339(span.start);
      const std::string url = "http://" + request.host + "/get?path=" + query_escape(name) +
                              "&start=" + query_escape(start) +
                              "&duration=" + format_seconds(span.duration);
      list.push_back(xelvo::Json{{"start", start}, {"duration", span.duration}, {"url", url}});
    }
    return HttpAnswer{200, "application/json", list.dump(), {}, {}};
  }

  auto start_item = request.query.find("start");
  auto duration_item = request.query.find("duration");
  if (start_item == request.query.end() || duration_item == request.query.end()) {
    return json_error(400, "the start and duration parameters are required");
  }
  const auto start = parse_rfc3339(start_item->second);
  char* end = nullptr;
  const double duration = std::strtod(duration_item->second.c_str(), &end);
  if (!start || end == duration_item->second.c_str() || *end != '\0' || !std::isfinite(duration) ||
      duration <= 0) {
    return json_error(400, "invalid start or duration");
  }
  // A span is served whole; a start a little before it (rounding in the client) still finds it.
  constexpr auto tolerance = std::chrono::milliseconds(1);
  for (const auto& span : spans) {
    const auto span_end =
        span.start +
        std::chrono::microseconds(static_cast<long long>(std::llround(span.duration * 1e6)));
    if (*start + tolerance >= span.start && *start < span_end) {
      HttpAnswer answer{200, "video/mp4", {}, {}, span.file.string()};
      return answer;
    }
  }
  return json_error(404, "no recording at the requested time");
}

}  // namespace standin
