// Exporting a clip of a recording session into one MP4 file: export_clip starts it in the
// background and answers at once; its progress and its end reach the page as `clip-export`
// events; cancel_clip_export stops it. The file appears under its chosen name only whole:
// it is written beside it without a name (or, where the file system cannot, under a hidden
// temporary one, removed on any failure or cancel) and moved onto the chosen name at the end.
#pragma once

namespace xelvo {

class Dispatcher;

// The sentence while no server runs: the clip is cut by the running server.
inline constexpr const char* kStartServerToExport = "Start the server to export a clip.";

// export_clip {authorization, name, from, to, target}: `name` is the session's first segment
// as list_recordings gave it, `from` and `to` are seconds from the session's start, `target`
// is the file the desktop's save dialog gave. Answers {"id": number, "file": display path}.
// cancel_clip_export {id}.
void register_clip_export_commands(Dispatcher& dispatcher);

}  // namespace xelvo
