// The two ways every user-facing message shows an operating-system cause and a path.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace xelvo {

// "<description> (os error <code>)", for example "No such file or directory (os error 2)".
std::string os_error_text(int error_number);
std::string os_error_text(const std::error_code& error);

// The errno of the failed call that just happened, in the form above.
std::string last_os_error();

// A path as text, with every byte sequence that is not valid UTF-8 replaced by U+FFFD.
std::string display_path(const std::filesystem::path& path);

// The same replacement for arbitrary bytes.
std::string lossy_utf8(std::string_view bytes);

// Whether bytes are valid UTF-8 (no overlongs, no surrogates, nothing above U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

// Length of the valid UTF-8 prefix; equals bytes.size() when all of it is valid.
std::size_t valid_utf8_prefix(std::string_view bytes);

}  // namespace xelvo
