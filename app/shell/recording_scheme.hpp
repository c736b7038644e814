// Recording bytes for the page's player, under the page's own origin at
// /recordings/<name>: read-only, by the name the recordings list gave, from the directory it
// last listed, with byte ranges so that seeking reads only what it needs.
#pragma once

#include <webkit2/webkit2.h>

#include <cstddef>
#include <string_view>

#include "core/process_state.hpp"

namespace xelvo::shell {

inline constexpr std::string_view kRecordingsPathPrefix = "/recordings/";

// The most bytes one ranged answer carries: it is read into memory on the GUI thread, so it
// stays small enough to read from a local disk without the window stalling; a reader asks
// again for the rest, as media engines and our own player do.
inline constexpr std::size_t kMaxRecordingRangeBytes = 8 * 1024 * 1024;

// Answers a request whose path starts with kRecordingsPathPrefix.
void serve_recording(WebKitURISchemeRequest* request, ProcessState& state, std::string_view path);

}  // namespace xelvo::shell
