/*
 * Three commands behind the recordings view: one lists recordings as sessions in JSON, one opens
 * their folder and one deletes a session. Each settles its directory first, from the running
 * server's settings if there are any, otherwise from the form. A listing then goes from directory
 * scan to grouped sessions to JSON, and a finished answer may be kept together with the inputs it
 * was built from. Listing and deleting share one duration memo, so that a deletion can use lengths
 * the view has already measured.
 */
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
#include "storage/last_listing.hpp"
#include "storage/open_for_writing.hpp"
#include "storage/recording_file.hpp"
#include "storage/recording_sessions.hpp"
#include "storage/retention.hpp"
#include "storage/session_listing.hpp"

namespace xelvo {

namespace {

// Used at both refusals in delete_session: before the first file goes, and partway if a later
// segment turns out to be held.
constexpr const char* kStillBeingWritten =
    "This recording is still being written; it can be deleted once it has ended.";

// The running server's recordings directory while it runs, else the form's.
std::expected<std::filesystem::path, std::string> current_recordings_directory(
    CommandContext& context, const StorageSettings& form) {
  // The directory is copied out inside its own block so that the settings lock is released before
  // any path is resolved or validated.
  std::optional<std::string> running_directory;
  {
    auto active = context.state.settings_in_force->lock();
    // A lock that cannot be had is an error, not a stopped server: falling back to the form here
    // could list or delete in a directory the running server does not use.
    if (!active) return std::unexpected(kProcessStateUnavailable);
    if (active->value()) running_directory = active->value()->outputDirectory;
  }
  if (running_directory) {
    auto resolved = resolve_output_directory(*running_directory);
    if (!resolved) return std::unexpected(std::move(resolved.error()));
    return recordings_directory_of(*resolved);
  }
  // Reached only with no settings in force, so a mistake in the form cannot stop the view of a
  // running server's recordings.
  auto validated = validate_storage_settings(form);
  if (!validated) return std::unexpected(std::move(validated.error()));
  return recordings_directory_of(validated->output_directory);
}

// Seconds as the page shows them: to the millisecond, so that sums read the same everywhere.
double milliseconds_exact(double seconds) {
  // 12.3456 becomes 12345.6, rounds to 12346 and comes back as 12.346.
  return std::round(seconds * 1000.0) / 1000.0;
}

// Built field by field into reserved room: a listing of a thousand segments is a thousand of
// these objects, and the page asks for it at every storage poll while the view is open.
Json segment_json(RecordingSegment&& segment, std::int64_t session_start_us) {
  Json::object_t fields;
  fields.reserve(5);
  fields.emplace("name", std::move(segment.name));
  // Seconds from the session's start, not from the previous segment's end. A segment that starts
  // 60,400,000 microseconds after its session has offset 60.4, even if the one before it lasted 60
  // seconds.
  fields.emplace(
      "offset", milliseconds_exact(static_cast<double>(segment.start_us - session_start_us) / 1e6));
  fields.emplace("duration", milliseconds_exact(segment.seconds));
  fields.emplace("bytes", segment.bytes);
  fields.emplace("recording", segment.being_written);
  return Json(std::move(fields));
}

// Uses the session up: the segments' names are moved into the JSON, so the caller must not read
// them afterwards. The duration is the sum of the segments' lengths and leaves gaps out: two
// 60-second segments at offsets 0 and 60.4 give 120, not 120.4.
Json session_json(RecordingSession&& session) {
  Json::array_t segments;
  segments.reserve(session.segments.size());
  for (RecordingSegment& segment : session.segments) {
    segments.push_back(segment_json(std::move(segment), session.start_us));
  }
  Json::object_t fields;
  fields.reserve(6);
  fields.emplace("start", local_iso_time(session.start_us));
  // Keeps the milliseconds that the "start" text drops: 5,123,456 microseconds give 5123 here,
  // while the text stops at the whole second.
  fields.emplace("startMs", session.start_us / 1000);
  fields.emplace("duration", milliseconds_exact(session.seconds));
  fields.emplace("bytes", session.bytes);
  fields.emplace("recording", session.being_written);
  fields.emplace("segments", std::move(segments));
  return Json(std::move(fields));
}

// Runs before the scan, so the directory is remembered even when listing it then fails. The null
// answer only means success; list_sessions passes on nothing but the error.
CommandResult remember_listed_directory(CommandContext& context,
                                        const std::filesystem::path& directory) {
  auto listed = context.state.listed_recordings_directory.lock();
  if (!listed) return std::unexpected(kProcessStateUnavailable);
  listed->value() = directory;
  return Json(nullptr);
}

CommandResult list_sessions(CommandContext& context, const StorageSettings& form,
                            DurationMemo& memo, LastListing& last) {
  auto directory = current_recordings_directory(context, form);
  if (!directory) return std::unexpected(std::move(directory.error()));
  if (auto remembered = remember_listed_directory(context, *directory); !remembered) {
    return remembered;
  }
  auto held = files_held_by_media_server(context.state);
  if (!held) return std::unexpected(std::move(held.error()));
  auto recordings = list_recordings(*directory);
  if (!recordings) return std::unexpected(std::move(recordings.error()));
  // The zone belongs to what an answer depends on: segment names are read as local time and
  // "start" is written as local time, so the same files give another answer once the zone changes.
  std::string zone = local_zone_now();
  if (auto answer = last.answer_for(*directory, *recordings, *held, zone)) return *answer;

  // Compared with the count after grouping to tell whether this listing had to read a file. If it
  // goes from 40 to 42, the answer is returned but not kept; if it stays at 42 the next time, that
  // answer is kept.
  const std::uint64_t files_read = memo.files_read();
  auto sessions = sessions_of_listing(*directory, *recordings, *held, memo);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  Json::array_t list;
  list.reserve(sessions->size());
  for (RecordingSession& session : *sessions) list.push_back(session_json(std::move(session)));
  Json answer = {{"directory", display_path(*directory)}, {"sessions", std::move(list)}};
  if (memo.files_read() == files_read) {
    // The scan, the held files and the zone are given away here, which is possible because the
    // sessions are already built. The answer itself is not moved, as it is still returned below.
    last.keep(*directory, std::move(*recordings), std::move(*held), std::move(zone), answer);
  } else {
    last.forget();
  }
  return answer;
}

CommandResult open_recordings_folder(CommandContext& context, const StorageSettings& form) {
  auto directory = current_recordings_directory(context, form);
  if (!directory) return std::unexpected(std::move(directory.error()));
  // Checked first so that a directory nothing has been recorded into gets a plain message rather
  // than an error from trying to open it.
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
  // The name comes from the page, so it is checked before a directory is worked out or a file is
  // measured.
  if (!is_recording_name(name)) {
    return std::unexpected("\"" + lossy_utf8(name) + "\" is not the name of a recording");
  }
  auto directory = current_recordings_directory(context, form);
  if (!directory) return std::unexpected(std::move(directory.error()));
  auto sessions = sessions_in(context.state, *directory, memo);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto session = session_named(*sessions, name);
  if (!session) return std::unexpected(std::move(session.error()));
  // One segment still being written marks its whole session, so the finished segments of a running
  // recording are refused as well.
  if (session->being_written) return std::unexpected(kStillBeingWritten);
  // Asked again just before the files go: the server may have opened one since the listing.
  auto held = files_held_by_media_server(context.state);
  if (!held) return std::unexpected(std::move(held.error()));
  // Segments go oldest first and the loop stops at the first failure. If the third of five cannot
  // be removed, two are gone and three remain, and that remainder now begins with the third
  // segment, so the old name no longer identifies it.
  for (const RecordingSegment& segment : session->segments) {
    const Removal removal = remove_recording(*directory, *directory / segment.name, *held);
    if (removal.held) return std::unexpected(kStillBeingWritten);
    if (removal.error != 0) {
      return std::unexpected("Could not delete recording file " +
                             display_path(*directory / segment.name) + ": " +
                             os_error_text(removal.error));
    }
  }
  // Reached only when no removal reported a failure; the totals are those of the session as it was
  // grouped before the first file went.
  return Json{{"start", local_iso_time(session->start_us)},
              {"files", session->segments.size()},
              {"bytes", session->bytes}};
}

}  // namespace

void register_recording_commands(Dispatcher& dispatcher,
                                 std::shared_ptr<const DurationMemo> poll_memo) {
  // The view's own memo: its directory may not be the one the meter polls (the running
  // server's against the form's), and each memo keeps only the files of its own listing.
  auto memo = std::make_shared<DurationMemo>(std::move(poll_memo));
  // Shared pointers because the handlers outlive this function: their copies keep the memo and the
  // last listing alive from one command to the next.
  auto last = std::make_shared<LastListing>();
  dispatcher.add(
      "list_recordings",
      [memo, last](CommandContext& context, const StorageSettings& form) {
        return list_sessions(context, form, *memo, *last);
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
