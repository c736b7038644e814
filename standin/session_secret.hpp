// The unguessable part of a WebRTC session's URL: whoever holds the URL may send the session's
// ICE candidates and end it without credentials, as web readers do, so it must come from a
// cryptographic random source.
#pragma once

#include <expected>
#include <string>

namespace standin {

// A version-4 UUID in lower-case hex with hyphens, from the kernel's random source; an error
// sentence when that source fails.
std::expected<std::string, std::string> new_session_secret();

}  // namespace standin
