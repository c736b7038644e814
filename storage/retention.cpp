#include "storage/retention.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <string_view>
#include <vector>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "core/app_handle.hpp"
#include "core/process_state.hpp"
#include "storage/disk_space.hpp"
#include "storage/open_for_writing.hpp"
#include "storage/recordings.hpp"
#include "storage/stream_folder.hpp"

namespace xelvo {

namespace {

// The names from the recordings directory down to the file. A scan builds every path as
// the directory joined with names, so the directory's text is a prefix of each.
std::vector<std::string> names_below(const std::filesystem::path& directory,
                                     const std::filesystem::path& file) {
  std::string_view rest = file.native();
  rest.remove_prefix(std::min(rest.size(), directory.native().size()));
  std::vector<std::string> names;
  while (!rest.empty()) {
    const std::size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (!name.empty()) names.emplace_back(name);
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  return names;
}

// The tray line reads the same on every desktop: to_chars ignores the locale, which GTK
// sets from the user's environment (a German desktop would print "1,2" through printf).
std::string fixed(double value, int decimals) {
  char text[64];
  const auto written =
      std::to_chars(text, text + sizeof text, value, std::chars_format::fixed, decimals);
  return std::string(text, written.ptr);
}

std::string one_decimal(double value) {
  return fixed(value, 1);
}

std::string whole_number(double value) {
  return fixed(value, 0);
}

}  // namespace

// Unlinks one scanned file by walking down from the recordings directory with O_NOFOLLOW,
// so a subdirectory replaced by a link since the scan cannot lead the deletion outside the
// tree. unlinkat without AT_REMOVEDIR never removes a directory. The file is looked up in
// `held` through the same directory descriptor it would be unlinked from.
Removal remove_recording(const std::filesystem::path& directory, const std::filesystem::path& file,
                         const FilesOpenForWriting& held) {
  const std::vector<std::string> names = names_below(directory, file);
  if (names.empty()) return {EINVAL};
  auto folder = open_stream_folder(directory);
  if (!folder) return {folder.error()};
  UniqueFd current = std::move(*folder);
  for (std::size_t i = 0; i + 1 < names.size(); ++i) {
    UniqueFd next(
        ::openat(current.get(), names[i].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next) return {errno};
    current = std::move(next);
  }
  struct stat status {};
  if (::fstatat(current.get(), names.back().c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
    return {errno};
  }
  if (held.contains(OpenFile{status.st_dev, status.st_ino})) return {0, true};
  if (::unlinkat(current.get(), names.back().c_str(), 0) != 0) return {errno};
  // st_blocks counts 512-byte units whatever the file system's block size (stat(2)).
  return {0, false, static_cast<std::uint64_t>(status.st_blocks) * 512};
}

std::expected<RetentionResult, std::string> enforce_storage_limit(
    const std::filesystem::path& recordings_directory, std::uint64_t limit_bytes,
    std::optional<pid_t> media_server, std::uint64_t reserve_bytes) {
  if (!recordings_exist(recordings_directory)) return RetentionResult{};
  // Read once, before anything is removed: what the removals give back is added to it
  // rather than read again, since the kernel may release the blocks of an unlinked file
  // later than the unlink returns.
  std::uint64_t free_bytes = reserve_bytes;
  if (auto space = disk_space(recordings_directory)) free_bytes = space->free_bytes;
  auto recordings = collect_recordings(recordings_directory);
  if (!recordings) return std::unexpected("Could not inspect recordings: " + recordings.error());
  std::uint64_t total = 0;
  for (const Recording& recording : *recordings) total += recording.size;
  std::uint64_t freed = 0;
  const auto over_limit = [&] { return total > limit_bytes; };
  const auto short_of_reserve = [&] { return free_bytes + freed < reserve_bytes; };
  if (!over_limit() && !short_of_reserve()) return RetentionResult{};

  // Read after the scan, so that a segment the scan found was already open when asked.
  FilesOpenForWriting held;
  if (media_server) {
    auto open_files = files_open_for_writing(*media_server);
    if (!open_files) return std::unexpected(std::move(open_files.error()));
    held = std::move(*open_files);
  }

  std::stable_sort(recordings->begin(), recordings->end(),
                   [](const Recording& a, const Recording& b) { return a.modified < b.modified; });
  RetentionResult result;
  for (const Recording& recording : *recordings) {
    if (!over_limit() && !short_of_reserve()) break;
    const Removal removal = remove_recording(recordings_directory, recording.path, held);
    if (removal.error != 0) {
      return std::unexpected("Could not remove old recording " + display_path(recording.path) +
                             ": " + os_error_text(removal.error));
    }
    if (removal.held) {
      if (over_limit() && !result.kept_while_recording) {
        result.kept_while_recording = recording.path;
      }
      continue;
    }
    // A removal the limit asked for counts there, even where the reserve wanted it too.
    RemovedRecordings& reason = over_limit() ? result.to_fit_limit : result.for_disk_reserve;
    ++reason.count;
    reason.bytes += recording.size;
    total -= recording.size;
    freed += removal.freed_bytes;
  }
  if (!over_limit()) result.kept_while_recording.reset();
  return result;
}

std::string storage_line_text(std::uint64_t used_bytes, std::uint64_t limit_bytes) {
  const double used = static_cast<double>(used_bytes) / static_cast<double>(kBytesPerGigabyte);
  const double limit = static_cast<double>(limit_bytes) / static_cast<double>(kBytesPerGigabyte);
  const double percent = limit_bytes == 0 ? 0.0 : std::min(used / limit * 100.0, 100.0);
  return "Storage: " + one_decimal(used) + "/" + one_decimal(limit) + " GB (" +
         whole_number(percent) + "%)";
}

void refresh_storage_label(AppHandle& app, const std::filesystem::path& recordings_directory,
                           std::uint64_t limit_bytes) {
  auto recordings = collect_recordings(recordings_directory);
  if (!recordings) return;
  std::uint64_t used = 0;
  for (const Recording& recording : *recordings) used += recording.size;
  set_storage_line(app, used, limit_bytes);
}

void set_storage_line(AppHandle& app, std::uint64_t used_bytes, std::uint64_t limit_bytes) {
  const std::string text = storage_line_text(used_bytes, limit_bytes);
  auto slot = app.process_state().tray_item->lock();
  if (!slot) return;
  const std::optional<std::shared_ptr<TrayItem>>& item = slot->value();
  if (!item || !*item) return;
  try {
    (*item)->set_text(text);
  } catch (...) {
    // The tray line is informative only; a shell that cannot set it must not break the
    // slot nor end the worker.
  }
}

}  // namespace xelvo
