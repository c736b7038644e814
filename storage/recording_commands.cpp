#include "storage/recording_commands.hpp"

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>

#include "common/errors.hpp"
#include "core/dispatcher.hpp"
#include "settings/rules.hpp"
#include "settings/validation.hpp"
#include "storage/duration_memo.hpp"
#include "storage/open_for_writing.hpp"
#include "storage/recording_file.hpp"
#include "storage/recording_sessions.hpp"
#include "storage/retention.hpp"
#include "storage/session_listing.hpp"

namespace xelvo {

namespace {

constexpr const char* kStillBeingWritten =
    "This recording is still being written; it can be deleted once it has ended.";

// The running server's recordings directory while it runs, else the form's.
std::expected<std::filesystem::path, std::string> current_recordings_directory(
    CommandContext& context, const StorageSettings& form) {
  std::optional<std::string> running_directory;
  {
    auto active = context.state.settings_in_force->lock();
    if (!active) return std::unexpected(kProcessStateUnavailable);
    if (active->value()) running_directory = active->value()->outputDirectory;
  }
  if (running_directory) {
    auto resolved = resolve_output_directory(*running_directory);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return recordings_directory_of(*resolved);
  }
  auto validated = validate_storage_settings(form);
  if (!validated) return std::unexpected(std::move(validated.error()));
  return recordings_directory_of(validated->output_directory);
}

// Seconds as the page shows them: to the millisecond, so that sums read the same everywhere.
double milliseconds_exact(double seconds) {
  return std::round(seconds * 1000.0) / 1000.0;
}

Json session_json(const RecordingSession& session) {
  Json segments = Json::array();
  for (const RecordingSegment& segment : session.segments) {
    segments.push_back(
        {{"name", segment.name},
         {"offset",
          milliseconds_exact(static_cast<double>(segment.start_us - session.start_us) / 1e6)},
         {"duration", milliseconds_exact(segment.seconds)},
         {"bytes", segment.bytes},
         {"recording", segment.being_written}});
  }
  return {{"start", local_iso_time(session.start_us)},
          {"startMs", session.start_us / 1000},
          {"duration", milliseconds_exact(session.seconds)},
          {"bytes", session.bytes},
          {"recording", session.being_written},
          {"segments", std::move(segments)}};
}

CommandResult remember_listed_directory(CommandContext& context,
                                        const std::filesystem::path& directory) {
  auto listed = context.state.listed_recordings_directory.lock();
  if (!listed) return std::unexpected(kProcessStateUnavailable);
  listed->value() = directory;
  return Json(nullptr);
}

CommandResult list_sessions(CommandContext& context, const StorageSettings& form,
                            DurationMemo& memo) {
  auto directory = current_recordings_directory(context, form);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (auto remembered = remember_listed_directory(context, *directory); !remembered) {
    return remembered;
  }
  auto sessions = sessions_in(context.state, *directory, memo);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  Json list = Json::array();
  for (const RecordingSession& session : *sessions) list.push_back(session_json(session));
  return Json{{"directory", display_path(*directory)}, {"sessions", std::move(list)}};
}

CommandResult open_recordings_folder(CommandContext& context, const StorageSettings& form) {
  auto directory = current_recordings_directory(context, form);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (!recordings_exist(*directory)) {
    return std::unexpected("There are no recordings in " + display_path(*directory) + " yet.");
  }
  auto opened = context.app.open_directory(*directory);
  if (!opened) return std::unexpected(std::move(opened.error()));
  return Json(nullptr);
}

// Deletes the session whose first segment is `name`, all of its segments or as many as
// could be removed before a failure, which is then the answer.
CommandResult delete_session(CommandContext& context, const StorageSettings& form,
                             const std::string& name, DurationMemo& memo) {
  if (!is_recording_name(name)) {
    return std::unexpected("\"" + lossy_utf8(name) + "\" is not the name of a recording");
  }
  auto directory = current_recordings_directory(context, form);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto sessions = sessions_in(context.state, *directory, memo);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto session = session_named(*sessions, name);
  if (!session) return std::unexpected(std::move(session.error()));
  if (session->being_written) return std::unexpected(kStillBeingWritten);
  // Asked again just before the files go: the server may have opened one since the listing.
  auto held = files_held_by_media_server(context.state);
  if (!held) return std::unexpected(std::move(held.error()));
  for (const RecordingSegment& segment : session->segments) {
    const Removal removal = remove_recording(*directory, *directory / segment.name, *held);
    if (removal.held) return std::unexpected(kStillBeingWritten);
    if (removal.error != 0) {
      return std::unexpected("Could not delete recording file " +
                             display_path(*directory / segment.name) + ": " +
                             os_error_text(removal.error));
    }
  }
  return Json{{"start", local_iso_time(session->start_us)},
              {"files", session->segments.size()},
              {"bytes", session->bytes}};
}

}  // namespace

void register_recording_commands(Dispatcher& dispatcher) {
  // The view's own memo: its listing is not the storage meter's, and each keeps only its own.
  auto memo = std::make_shared<DurationMemo>();
  dispatcher.add(
      "list_recordings",
      [memo](CommandContext& context, const StorageSettings& form) {
        return list_sessions(context, form, *memo);
      },
      arg<StorageSettings>("settings"));
  dispatcher.add("open_recordings_folder", open_recordings_folder,
                 arg<StorageSettings>("settings"));
  dispatcher.add(
      "delete_recording",
      [memo](CommandContext& context, const StorageSettings& form, const std::string& name) {
        return delete_session(context, form, name, *memo);
      },
      arg<StorageSettings>("settings"), arg<std::string>("name"));
}

}  // namespace xelvo
