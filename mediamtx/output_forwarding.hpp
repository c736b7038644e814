// Turning MediaMTX's output into `mediamtx-log` events.
#pragma once

#include <memory>
#include <string_view>

#include "common/unique_fd.hpp"

namespace xelvo {

class AppHandle;

// Reads `pipe` to its end and sends every non-empty line as a log event of `kind`
// (a line ends at a line feed, one carriage return before it is dropped, and a last line
// without one still counts). A line that is not UTF-8 becomes the error line
// "Could not read MediaMTX output: stream did not contain valid UTF-8".
void forward_output(const std::shared_ptr<AppHandle>& app, UniqueFd pipe, std::string_view kind);

}  // namespace xelvo
