// Reading the head of an HTTP/1.1 response from the media server: its header fields and the
// length it announces. Shared by every reader of the child's HTTP answers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace xelvo {

bool equals_ignoring_case(std::string_view a, std::string_view b);
// `text` without the spaces and tabs around it.
std::string_view trim_blanks(std::string_view text);

// The value of the first header field named `name` (names compare without regard to case,
// as HTTP defines them), blanks around it trimmed; the status line is skipped.
std::optional<std::string_view> header_value(std::string_view head, std::string_view name);

// Content-Length's value as a number: digits only, no sign, fitting 64 bits.
std::expected<std::uint64_t, std::string> content_length_of(std::string_view text);

}  // namespace xelvo
