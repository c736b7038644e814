/*
 * Works on views into the caller's text and copies nothing, so a header value found here is usable
 * only while the head it came from stays alive and unchanged. The lookup relies on the caseless
 * comparison and the blank trimming, and the length parser takes the text such a lookup returns.
 */
#include "mediamtx/http_head.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>

#include "common/errors.hpp"

namespace xelvo {

std::string_view trim_blanks(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           // tolower is defined only for EOF and unsigned char values, so a char that may be
           // negative is cast first.
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::optional<std::string_view> header_value(std::string_view head, std::string_view name) {
  std::size_t start = head.find("\r\n");
  while (start != std::string_view::npos) {
    start += 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view line =
        head.substr(start, end == std::string_view::npos ? end : end - start);
    const std::size_t colon = line.find(':');
    // Only the value is trimmed: a name with a blank before its colon does not match.
    if (colon != std::string_view::npos && equals_ignoring_case(line.substr(0, colon), name)) {
      return trim_blanks(line.substr(colon + 1));
    }
    start = end;
  }
  return std::nullopt;
}

std::expected<std::uint64_t, std::string> content_length_of(std::string_view text) {
  std::uint64_t length = 0;
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), length);
  // from_chars stops at the first character that is no digit, so "12a" leaves `end` short of the
  // text's end; 2^64 or more sets `error`.
  if (error != std::errc{} || end != text.data() + text.size() || text.empty() ||
      text.front() == '-') {
    return std::unexpected("invalid Content-Length \"" + lossy_utf8(text.substr(0, 64)) + "\"");
  }
  return length;
}

}  // namespace xelvo
