// Registers the recordings view's commands: list_recordings, open_recordings_folder and
// delete_recording. Each takes the form's committed storage settings, used only while the
// server is stopped; a running server's own directory wins.
#pragma once

#include <memory>

namespace xelvo {
class Dispatcher;
class DurationMemo;
// The view measures through a memo of its own that starts from what `poll_memo` (the storage
// poll's) has measured, so that opening the view reads no file the meter has read.
void register_recording_commands(Dispatcher& dispatcher,
                                 std::shared_ptr<const DurationMemo> poll_memo = nullptr);
}  // namespace xelvo
