/*
 * Builds one dispatcher, lets each subsystem add its commands to it, and returns it.
 */
#include "app/command_table.hpp"

#include "app/desktop_commands.hpp"
#include "app/window_commands.hpp"
#include "mediamtx/clip_export.hpp"
#include "mediamtx/commands.hpp"
#include "storage/commands.hpp"
#include "storage/recording_commands.hpp"

namespace xelvo {

Dispatcher make_command_table() {
  Dispatcher dispatcher;
  register_window_commands(dispatcher);
  register_desktop_commands(dispatcher);
  register_mediamtx_commands(dispatcher);
  // The argument is evaluated first, so the storage commands are registered before the recording
  // commands use their result.
  register_recording_commands(dispatcher, register_storage_commands(dispatcher));
  register_clip_export_commands(dispatcher);
  return dispatcher;
}

}  // namespace xelvo
