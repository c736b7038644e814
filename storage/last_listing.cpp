/*
 * Keeps one list answer together with the inputs it was made from. answer_for gives it back only
 * while all of those inputs match, and keep replaces the whole record at once, so an answer is
 * never paired with another listing's inputs.
 */
#include "storage/last_listing.hpp"

#include <ctime>
#include <utility>

namespace xelvo {

namespace {

bool same_files(const std::vector<Recording>& kept, const std::vector<Recording>& listed) {
  if (kept.size() != listed.size()) return false;
  for (std::size_t i = 0; i < kept.size(); ++i) {
    if (kept[i].identity != listed[i].identity ||
        kept[i].path.native() != listed[i].path.native()) {
      return false;
    }
  }
  return true;
}

}  // namespace

std::string local_zone_now() {
  ::tzset();
  return std::string(::tzname[0]) + '\n' + ::tzname[1] + '\n' + std::to_string(::timezone) + '\n' +
         std::to_string(::daylight);
}

std::optional<Json> LastListing::answer_for(const std::filesystem::path& directory,
                                            const std::vector<Recording>& recordings,
                                            const FilesOpenForWriting& held,
                                            const std::string& zone) const {
  std::lock_guard lock(mutex_);
  // The file-by-file comparison comes last, so a cheaper mismatch spares it.
  if (!kept_ || kept_->directory.native() != directory.native() || kept_->held != held ||
      kept_->zone != zone || !same_files(kept_->recordings, recordings)) {
    return std::nullopt;
  }
  return kept_->answer;
}

void LastListing::keep(std::filesystem::path directory, std::vector<Recording> recordings,
                       FilesOpenForWriting held, std::string zone, Json answer) {
  // Built before locking, so the mutex covers only the replacement.
  Kept kept{std::move(directory), std::move(recordings), std::move(held), std::move(zone),
            std::move(answer)};
  std::lock_guard lock(mutex_);
  kept_ = std::move(kept);
}

void LastListing::forget() {
  std::lock_guard lock(mutex_);
  kept_.reset();
}

}  // namespace xelvo
