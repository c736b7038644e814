/*
 * Turns a segment name into an open read-only descriptor. The name is checked first, then the
 * directory is opened and the file is opened relative to that descriptor, so a directory renamed
 * or replaced in between does not change where the file is looked up.
 */
#include "storage/recording_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "common/errors.hpp"
#include "storage/recordings.hpp"
#include "storage/stream_folder.hpp"

namespace xelvo {

bool is_recording_name(std::string_view name) {
  // A NUL is refused because the C calls stop at it: "x", NUL, ".mp4" would pass the extension
  // check and yet open "x".
  return !name.empty() && name.size() <= kMaxRecordingNameBytes &&
         name.find('/') == std::string_view::npos && name.find('\0') == std::string_view::npos &&
         name != "." && name != ".." && has_mp4_extension(name);
}

std::expected<UniqueFd, std::string> open_recording_file(const std::filesystem::path& directory,
                                                         std::string_view name) {
  if (!is_recording_name(name)) {
    return std::unexpected("\"" + lossy_utf8(name) + "\" is not the name of a recording");
  }
  auto opened = open_stream_folder(directory);
  if (!opened) {
    return std::unexpected("Could not open " + display_path(directory) + ": " +
                           stream_folder_error(directory, opened.error()));
  }
  const UniqueFd folder = std::move(*opened);
  // O_NONBLOCK: a FIFO put in a segment's place cannot hang the reader.
  const std::string file_name(name);
  UniqueFd file(
      ::openat(folder.get(), file_name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!file) {
    return std::unexpected("Could not open recording " + display_path(directory / file_name) +
                           ": " + last_os_error());
  }
  struct stat status {};
  // Asked of the open descriptor, so the answer is about the very file returned. A directory or
  // FIFO can be opened read-only and is turned away here.
  if (::fstat(file.get(), &status) != 0 || !S_ISREG(status.st_mode)) {
    return std::unexpected("Recording " + display_path(directory / file_name) +
                           " is not a regular file");
  }
  return file;
}

}  // namespace xelvo
