// The MediaMTX configuration: our template edited as text, and the file MediaMTX reads.
#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "settings/validation.hpp"

namespace xelvo {

// Backslashes doubled, then double quotes escaped: enough for a double-quoted YAML scalar
// whose text holds no line break.
std::string quote_yaml(std::string_view text);

// The whole template as UTF-8 text, or "Could not read MediaMTX configuration: <error>".
std::expected<std::string, std::string> read_mediamtx_template(const std::filesystem::path& path);

// The template with the settings swapped in, the segment duration rewritten, the internal
// users replaced by the publishing (extension) and reading (web) users, and the stream
// path entry placed before every catch-all entry. The keys are parsed here, after the
// template checks, extensionAuth first.
std::expected<std::string, std::string> build_mediamtx_config(
    std::string_view template_text, const ValidatedServerSettings& settings,
    std::string_view web_auth, std::string_view extension_auth);

// Replaces whatever is at `path` by a new file, readable and writable by its owner only,
// without ever following a link. Fails with "Could not write MediaMTX configuration: ...".
std::expected<void, std::string> write_mediamtx_config(const std::filesystem::path& path,
                                                       std::string_view text);

}  // namespace xelvo
