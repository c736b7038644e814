// Registers the recordings view's commands: list_recordings, open_recordings_folder and
// delete_recording. Each takes the form's committed storage settings, used only while the
// server is stopped; a running server's own directory wins.
#pragma once

namespace xelvo {
class Dispatcher;
void register_recording_commands(Dispatcher& dispatcher);
}  // namespace xelvo
