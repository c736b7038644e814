/*
 * Answers how long each recording lasts while reading as few files as it can. duration_of tries
 * its own entries, then the neighbour's, and only then measures the file, keeping the result if
 * the file had a stable identity. An entry is served only while trusted() holds, which weighs the
 * file's times against the moment of measuring. The mutex guards the entries and the read counter;
 * measure_recordings prunes the memo to the current listing before asking for durations.
 */
#include "storage/duration_memo.hpp"

#include <time.h>

#include <unordered_set>
#include <utility>

namespace xelvo {

namespace {

constexpr std::int64_t kNanosecondsPerSecond = 1'000'000'000;

// CLOCK_REALTIME is the clock file systems stamp from, so its reading compares with them.
FileTime now() {
  timespec moment{};
  ::clock_gettime(CLOCK_REALTIME, &moment);
  return FileTime{static_cast<std::int64_t>(moment.tv_sec),
                  static_cast<std::int64_t>(moment.tv_nsec)};
}

FileTime earlier_by(FileTime moment, std::chrono::nanoseconds span) {
  const std::int64_t total = span.count();
  moment.seconds -= total / kNanosecondsPerSecond;
  moment.nanoseconds -= total % kNanosecondsPerSecond;
  // The remainder taken off is under a second, so one borrow is enough: 10.2 s less 0.7 s gives 10
  // s and -500,000,000 ns, which becomes 9.5 s.
  if (moment.nanoseconds < 0) {
    moment.nanoseconds += kNanosecondsPerSecond;
    moment.seconds -= 1;
  }
  return moment;
}

// Times compare field by field only with the nanoseconds within one second; a file system
// that reports others is never trusted.
bool strictly_before(const FileTime& stamp, const FileTime& limit) {
  if (stamp.nanoseconds < 0 || stamp.nanoseconds >= kNanosecondsPerSecond) return false;
  return stamp < limit;
}

}  // namespace

bool DurationMemo::trusted(const Entry& entry, const FileIdentity& listed) const {
  if (entry.identity != listed) return false;
  // Measured at 100 s with a granularity of 2 s, a file last touched at 97.9 s is trusted, but one
  // at exactly 98 s is read again.
  const FileTime settled = earlier_by(entry.measured_at, granularity_);
  return strictly_before(entry.identity.modified, settled) &&
         strictly_before(entry.identity.changed, settled);
}

std::optional<DurationMemo::Entry> DurationMemo::trusted_entry(const std::string& key,
                                                               const FileIdentity& listed) const {
  std::lock_guard lock(mutex_);
  const auto found = entries_.find(key);
  if (found == entries_.end() || !trusted(found->second, listed)) return std::nullopt;
  // Returned as a copy, because another thread may replace or erase the entry once the lock is
  // gone.
  return found->second;
}

std::expected<double, std::string> DurationMemo::duration_of(const Recording& recording) {
  const std::string& key = recording.path.native();
  if (auto kept = trusted_entry(key, recording.identity)) return std::move(kept->seconds);
  // The neighbour's lock is never held with ours.
  if (auto known = neighbour_ ? neighbour_->trusted_entry(key, recording.identity) : std::nullopt) {
    // The entry keeps the neighbour's measuring time, so later calls judge its age from the actual
    // read and not from this copy.
    std::lock_guard lock(mutex_);
    return entries_.insert_or_assign(key, std::move(*known)).first->second.seconds;
  }
  {
    std::lock_guard lock(mutex_);
    ++files_read_;
  }
  // Taken before the file is opened: any write after it is stamped no earlier than a
  // granularity before it.
  const FileTime measured_at = now();
  // Two threads that miss on the same file may both read it; the later one to store replaces the
  // other's entry.
  RecordingMeasurement measurement = measure_recording(recording.path);
  if (measurement.stable_identity) {
    std::lock_guard lock(mutex_);
    // Stored under the identity found while measuring, not the listed one, so a file that changed
    // since the listing can still match the next listing. Failures are kept as well.
    entries_.insert_or_assign(
        key, Entry{*measurement.stable_identity, measured_at, measurement.seconds});
  }
  return std::move(measurement.seconds);
}

void DurationMemo::keep_only(const std::vector<Recording>& recordings) {
  std::unordered_set<std::string> listed;
  listed.reserve(recordings.size());
  for (const Recording& recording : recordings) listed.insert(recording.path.native());
  std::lock_guard lock(mutex_);
  std::erase_if(entries_, [&](const auto& entry) { return !listed.contains(entry.first); });
}

std::size_t DurationMemo::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

std::uint64_t DurationMemo::files_read() const {
  std::lock_guard lock(mutex_);
  return files_read_;
}

std::expected<RecordingsMeasure, std::string> measure_recordings(
    const std::filesystem::path& directory, DurationMemo& memo) {
  auto recordings = list_recordings(directory);
  // A failed listing returns before the pruning, so the entries survive it.
  if (!recordings) return std::unexpected(std::move(recordings.error()));
  memo.keep_only(*recordings);
  return measure_listing(
      *recordings, [&memo](const Recording& recording) { return memo.duration_of(recording); });
}

}  // namespace xelvo
