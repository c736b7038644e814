#include "standin/record_cleaner.hpp"

#include <glib.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "standin/log.hpp"
#include "standin/record_path.hpp"
#include "standin/recorder.hpp"

namespace standin {
namespace {

using std::chrono::microseconds;
using std::chrono::milliseconds;

// A pass every half of the shortest deletion age, so that a segment outlives its age by at
// most half of it again; at least every minute (a one-day age needs no more), and never
// more often than five times a second whatever the configuration says.
constexpr microseconds kLongestPassInterval = std::chrono::minutes(1);
constexpr microseconds kShortestPassInterval = milliseconds(200);

bool deletes(const PathSettings& settings) {
  return settings.record && settings.record_delete_after > microseconds::zero();
}

// Each path name to clean with the settings it records with.
std::vector<std::pair<std::string, const PathSettings*>> recording_paths(
    const Config& config, const std::vector<std::string>& published) {
  std::vector<std::pair<std::string, const PathSettings*>> paths;
  std::set<std::string> seen;
  for (const auto& entry : config.paths) {
    if (entry.name == "all_others" || entry.name == "all") continue;
    seen.insert(entry.name);
    paths.emplace_back(entry.name, &entry.settings);
  }
  for (const auto& name : published) {
    if (!seen.insert(name).second) continue;
    if (const PathEntry* entry = find_path(config, name)) {
      paths.emplace_back(name, &entry->settings);
    }
  }
  return paths;
}

}  // namespace

std::vector<std::filesystem::path> expired_segments(
    const PathSettings& settings, const std::string& path_name,
    std::chrono::system_clock::time_point now,
    const std::function<bool(const std::filesystem::path&)>& is_open) {
  std::vector<std::filesystem::path> due;
  if (!deletes(settings)) return due;
  const auto oldest_kept = now - settings.record_delete_after;
  for (const auto& segment : find_segment_files(settings.record_path, path_name)) {
    if (segment.start >= oldest_kept) break;
    if (!is_open(segment.file)) due.push_back(segment.file);
  }
  return due;
}

RecordCleaner::RecordCleaner(const Config& config,
                             std::function<std::vector<std::string>()> published_names)
    : config_(config), published_names_(std::move(published_names)) {}

RecordCleaner::~RecordCleaner() {
  if (timer_ != 0) g_source_remove(timer_);
}

void RecordCleaner::start() {
  // Every path records with the settings of an entry; the defaults alone record nothing.
  microseconds interval = kLongestPassInterval;
  bool any = false;
  for (const auto& entry : config_.paths) {
    if (!deletes(entry.settings)) continue;
    any = true;
    interval = std::min(interval, entry.settings.record_delete_after / 2);
  }
  if (!any) return;
  interval = std::max(interval, kShortestPassInterval);
  timer_ = g_timeout_add_full(
      G_PRIORITY_LOW,
      static_cast<guint>(std::chrono::duration_cast<milliseconds>(interval).count()),
      +[](gpointer data) -> gboolean {
        static_cast<RecordCleaner*>(data)->clean(std::chrono::system_clock::now());
        return G_SOURCE_CONTINUE;
      },
      this, nullptr);
}

void RecordCleaner::clean(std::chrono::system_clock::time_point now) {
  for (const auto& [name, settings] : recording_paths(config_, published_names_())) {
    for (const auto& file : expired_segments(*settings, name, now, Recorder::is_open_segment)) {
      std::error_code error;
      std::filesystem::remove(file, error);
      if (error && error != std::errc::no_such_file_or_directory) {
        log_path_line(LogLevel::error, name, "recorder", file_error("remove", file, error.value()));
        continue;
      }
      log_path_line(LogLevel::info, name, "recorder", "deleted segment " + file.string());
    }
  }
}

}  // namespace standin
