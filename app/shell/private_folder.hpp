// The web view's data folder holds the page's local storage, both keys among it, in the
// clear; it and the cache folder must be the user's alone before WebKit opens them.
#pragma once

#include <string>

namespace xelvo::shell {

// Creates `path` (and missing parents) with mode 0700, or takes group and other access
// away from an existing folder of ours. A link or a folder of another user is left alone;
// WebKit then opens it as before. Returns a sentence for standard error on failure.
std::string make_private_folder(const std::string& path);

}  // namespace xelvo::shell
