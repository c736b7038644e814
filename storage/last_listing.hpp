// The recordings view's last list answer with what it was made from, so that a poll in which
// no file changed gives it again instead of grouping and writing out every segment anew.
#pragma once

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"
#include "storage/open_for_writing.hpp"
#include "storage/recordings.hpp"

namespace xelvo {

// What a listing's local times depend on: the zone's names and offset from UTC, as the C
// library has them after reloading the zone (tzset).
std::string local_zone_now();

// Safe to use from several threads at once.
class LastListing {
 public:
  // The kept answer when it was made from exactly this listing of `directory` (every file's
  // path and identity, in the same order), with the same files held open for writing, in the
  // same local time zone.
  std::optional<Json> answer_for(const std::filesystem::path& directory,
                                 const std::vector<Recording>& recordings,
                                 const FilesOpenForWriting& held, const std::string& zone) const;

  // Keeps `answer` as made from these. Only an answer whose every duration the memo gave
  // without reading the file may be kept: those are the memo's answers for the same files
  // next time, while a file read now may be measured differently then.
  void keep(std::filesystem::path directory, std::vector<Recording> recordings,
            FilesOpenForWriting held, std::string zone, Json answer);
  void forget();

 private:
  struct Kept {
    std::filesystem::path directory;
    std::vector<Recording> recordings;
    FilesOpenForWriting held;
    std::string zone;
    Json answer;
  };

  mutable std::mutex mutex_;
  std::optional<Kept> kept_;
};

}  // namespace xelvo
