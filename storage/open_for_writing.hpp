// Which files the media server child holds open for writing, read from its descriptors in
// /proc, so that nothing deletes a recording while it is still being made.
#pragma once

#include <sys/types.h>

#include <compare>
#include <expected>
#include <filesystem>
#include <optional>
#include <set>
#include <string>

namespace xelvo {

struct ProcessState;

// An open file as the kernel knows it: the same file under any name, and no other.
struct OpenFile {
  dev_t device = 0;
  ino_t inode = 0;
  auto operator<=>(const OpenFile&) const = default;
};

using FilesOpenForWriting = std::set<OpenFile>;

// The regular files that process `pid` has open for writing (O_WRONLY or O_RDWR). A process
// that is gone holds nothing. The error is "<action>: <os error>" for /proc that cannot be
// read while the process is there.
std::expected<FilesOpenForWriting, std::string> files_open_for_writing(pid_t pid);

// The media server child's id while one runs and has not been reaped; nothing when the
// process slot is empty or its lock is broken.
std::optional<pid_t> media_server_pid(ProcessState& state);

// What the media server holds open for writing now: nothing while none runs.
std::expected<FilesOpenForWriting, std::string> files_held_by_media_server(ProcessState& state);

// Whether `file` (not following a final link) is held open for writing by the media server.
std::expected<bool, std::string> held_open_by_media_server(ProcessState& state,
                                                           const std::filesystem::path& file);

}  // namespace xelvo
