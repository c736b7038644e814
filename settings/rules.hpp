// Every rule that turns a settings text into a value, each with its exact message.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace xelvo {

// "<listener> port must be between 1 and 65535" for anything but 1..65535 in decimal text
// with an optional single leading "+".
std::expected<std::uint16_t, std::string> parse_port(std::string_view listener,
                                                     std::string_view text);
// The same parsing with the fixed "Control API port must be between 1 and 65535".
std::expected<std::uint16_t, std::string> parse_control_api_port(std::string_view text);

// Whole decimal gigabytes to bytes (1 GB = 1,000,000,000 bytes).
std::expected<std::uint64_t, std::string> parse_retention_limit(std::string_view text);

// One of "5m", "10m", "20m", "30m", "1h", returned unchanged.
std::expected<std::string, std::string> check_segment_duration(std::string_view text);

// "~" forms against HOME, relative paths against the working directory; nothing else is
// touched (no normalisation, no link resolution, nothing created). A resolved path holding
// a control character (U+0000 to U+001F, U+007F) or a "%" is refused.
std::expected<std::filesystem::path, std::string> resolve_output_directory(std::string_view text);

}  // namespace xelvo
