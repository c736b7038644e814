// The media server's own deletion of old recordings: a closed segment whose start lies more
// than its path's recordDeleteAfter in the past is deleted; 0s keeps every segment.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "standin/config.hpp"

namespace standin {

// The segments of one path that are due for deletion at `now`; segments for which
// `is_open` answers true are still being written and never due.
std::vector<std::filesystem::path> expired_segments(
    const PathSettings& settings, const std::string& path_name,
    std::chrono::system_clock::time_point now,
    const std::function<bool(const std::filesystem::path&)>& is_open);

class RecordCleaner {
 public:
  // `published_names` names the paths published so far, so that the segments of paths
  // without an entry of their own (recorded under the catch-all entry) are found too.
  RecordCleaner(const Config& config, std::function<std::vector<std::string>()> published_names);
  ~RecordCleaner();
  RecordCleaner(const RecordCleaner&) = delete;
  RecordCleaner& operator=(const RecordCleaner&) = delete;

  // Starts the periodic pass on the main context; nothing when no path deletes.
  void start();

  // One pass over every recording path.
  void clean(std::chrono::system_clock::time_point now);

 private:
  const Config& config_;
  std::function<std::vector<std::string>()> published_names_;
  unsigned timer_ = 0;
};

}  // namespace standin
