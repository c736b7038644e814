// The recording sessions in a directory as they are now: the scan, which files the media
// server still writes, and the measured durations, put together. Shared by the recordings
// view's commands and by the clip export, which finds its session the same way.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <vector>

#include "core/process_state.hpp"
#include "storage/duration_memo.hpp"
#include "storage/open_for_writing.hpp"
#include "storage/recording_sessions.hpp"

namespace xelvo {

// The sessions in `directory` now, newest first, their durations through `memo`, which then
// holds only the files of this listing.
std::expected<std::vector<RecordingSession>, std::string> sessions_in(
    ProcessState& state, const std::filesystem::path& directory, DurationMemo& memo);

// The same from a listing of `directory` already made and the files the media server holds
// open for writing.
std::expected<std::vector<RecordingSession>, std::string> sessions_of_listing(
    const std::filesystem::path& directory, const std::vector<Recording>& recordings,
    const FilesOpenForWriting& held, DurationMemo& memo);

// The session whose first segment is `name` in `sessions`, or "The recording <name> is no
// longer there."
std::expected<RecordingSession, std::string> session_named(
    const std::vector<RecordingSession>& sessions, const std::string& name);

}  // namespace xelvo
