/*
 * Turns the raw bytes of a control API answer into a MediaStatus. read_control_api_answer checks
 * the encoding and hands the text to classify_response, which splits head from body and decides by
 * the status line. Only a 200 has its body unframed by framed_body and decoded as JSON; a 404 is
 * an answer in itself, and other statuses become errors. Nothing here touches a socket or keeps
 * state between calls.
 */
#include "mediamtx/control_api_answer.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <optional>

#include "common/errors.hpp"
#include "mediamtx/http_head.hpp"
#include "settings/json_document.hpp"

namespace xelvo {

namespace {

// Call this only for bytes that failed the UTF-8 check: the index is then that of a real byte,
// whereas for valid text it would be one past the end.
std::string invalid_utf8_description(std::string_view bytes) {
  const std::size_t index = valid_utf8_prefix(bytes);
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[index]));
  return "invalid UTF-8 sequence starting with byte " + std::string(byte) + " at index " +
         std::to_string(index);
}

// A chunk size line is hexadecimal digits and an optional extension; more digits than a
// 64-bit size holds can only be a hostile or broken peer (the whole answer is at most one
// mebibyte anyway).
constexpr std::size_t kMaxChunkSizeDigits = 15;

// Transfer coding "chunked" (RFC 9112 section 7.1): size lines in hexadecimal with optional
// extensions, each chunk followed by CR LF, a zero-size chunk, then trailer fields up to a
// blank line. Extensions and trailer fields carry nothing we use.
std::expected<std::string, std::string> decode_chunked(std::string_view body) {
  // For "5\r\nhello\r\n0\r\n\r\n" the first round reads size 5, appends "hello" and drops seven
  // bytes, the second reads size 0 and leaves the loop, and the remaining "\r\n" is the blank line
  // that ends the trailer.
  std::string decoded;
  for (;;) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) {
      return std::unexpected("chunked body ends inside a chunk size line");
    }
    const std::string_view line = body.substr(0, line_end);
    std::size_t digits = 0;
    std::uint64_t size = 0;
    while (digits < line.size() && std::isxdigit(static_cast<unsigned char>(line[digits]))) {
      // Fifteen digits stay below 2^60, so the sum under this line cannot overflow. Leading zeros
      // count towards the limit too.
      if (digits == kMaxChunkSizeDigits) return std::unexpected("chunk size is too large");
      const char digit = static_cast<char>(std::tolower(static_cast<unsigned char>(line[digits])));
      // "1a" gives 1, then 1 * 16 + 10 = 26.
      size = size * 16 + static_cast<std::uint64_t>(digit <= '9' ? digit - '0' : digit - 'a' + 10);
      ++digits;
    }
    const std::string_view rest = trim_blanks(line.substr(digits));
    // "5;name=x" is accepted and its extension ignored; "5x" and an empty line are refused.
    if (digits == 0 || (!rest.empty() && rest.front() != ';')) {
      // Cutting at 64 bytes can split a character, hence the lossy conversion.
      return std::unexpected("invalid chunk size line \"" + lossy_utf8(line.substr(0, 64)) + "\"");
    }
    body.remove_prefix(line_end + 2);
    if (size == 0) break;
    // The first test has to come first: with a size larger than the body, the unsigned subtraction
    // would wrap to a huge number and the check would pass.
    if (size > body.size() || body.size() - size < 2) {
      return std::unexpected("chunked body ends inside a chunk");
    }
    if (body.substr(size, 2) != "\r\n") return std::unexpected("chunk is not followed by CR LF");
    decoded.append(body.substr(0, size));
    body.remove_prefix(size + 2);
  }
  // Trailer fields, then the blank line that ends the message.
  for (;;) {
    const std::size_t line_end = body.find("\r\n");
    if (line_end == std::string_view::npos) {
      return std::unexpected("chunked body ends inside its trailer");
    }
    if (line_end == 0) return decoded;
    body.remove_prefix(line_end + 2);
  }
}

// The message body as the head frames it: chunked, exactly Content-Length bytes, or (neither
// given) everything up to the close. Bytes after a framed body are not part of it.
std::expected<std::string, std::string> framed_body(std::string_view head, std::string_view body) {
  // Transfer-Encoding is looked at before Content-Length and wins when both are present. Only a
  // lone "chunked" is understood; "gzip, chunked" is an error.
  if (const auto coding = header_value(head, "Transfer-Encoding")) {
    if (equals_ignoring_case(*coding, "chunked")) return decode_chunked(body);
    return std::unexpected("unsupported transfer coding \"" + lossy_utf8(coding->substr(0, 64)) +
                           "\"");
  }
  if (const auto length_text = header_value(head, "Content-Length")) {
    auto length = content_length_of(*length_text);
    if (!length) return std::unexpected(std::move(length.error()));
    // A shorter body means the connection closed early. With a length of 10, a body of 8 bytes is
    // refused and one of 12 is cut to its first 10.
    if (*length > body.size()) {
      return std::unexpected("the body has " + std::to_string(body.size()) +
                             " bytes, fewer than its Content-Length of " + std::to_string(*length));
    }
    return std::string(body.substr(0, *length));
  }
  return std::string(body);
}

std::expected<MediaStatus, std::string> classify_response(std::string_view text) {
  const std::size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    return std::unexpected("MediaMTX API returned an invalid response");
  }
  const std::string_view head = text.substr(0, blank);
  const std::string_view body = text.substr(blank + 4);
  // MediaMTX is up but nobody is publishing to the path; the body of this answer is not read.
  if (head.starts_with("HTTP/1.1 404")) return MediaStatus{true, false, 0};
  if (head.starts_with("HTTP/1.1 200")) {
    auto framed = framed_body(head, body);
    if (!framed)
      return std::unexpected("Could not decode MediaMTX API response: " + framed.error());
    auto path = decode_media_path_status(*framed);
    if (!path) return std::unexpected("Could not decode MediaMTX API response: " + path.error());
    return MediaStatus{true, path->online, path->reader_count};
  }
  if (head.empty()) return std::unexpected("MediaMTX API returned an error");
  // From "HTTP/1.1 401 Unauthorized\r\nServer: x" this takes the part before the line feed, and
  // the carriage return left at its end is removed below. A head of one line has no line feed, so
  // it is used whole.
  std::string_view status_line = head.substr(0, head.find('\n'));
  if (status_line.size() < head.size() && status_line.ends_with('\r')) {
    status_line.remove_suffix(1);
  }
  return std::unexpected("MediaMTX API returned " + std::string(status_line));
}

}  // namespace

Json to_json(const MediaStatus& status) {
  return {{"available", status.available},
          {"receiving", status.receiving},
          {"liveViewerCount", status.liveViewerCount}};
}

std::expected<MediaPathStatus, std::string> decode_media_path_status(std::string_view body) {
  auto document = JsonDocument::parse(body);
  if (!document) return std::unexpected(document.error());
  const JsonRef root = document->root();
  if (!root.value().is_object()) {
    return std::unexpected(json_type_error(root.value(), "struct MediaPathStatus"));
  }
  // Repeated keys are refused before either value is read, so the result never depends on which
  // copy a lookup would return.
  for (const char* key : {"online", "readers"}) {
    if (root.member_repeated(key))
      return std::unexpected("duplicate field `" + std::string(key) + "`");
  }
  MediaPathStatus status;
  const std::optional<JsonRef> online = root.member("online");
  if (!online) return std::unexpected("missing field `online`");
  if (!online->value().is_boolean())
    return std::unexpected(json_type_error(online->value(), "a boolean"));
  status.online = online->value().get<bool>();
  // Unlike `online`, this field may be absent, and the count then keeps its initial value. Only
  // the length of the array matters; its elements are not examined.
  if (const std::optional<JsonRef> readers = root.member("readers")) {
    if (!readers->value().is_array()) {
      return std::unexpected(json_type_error(readers->value(), "a sequence"));
    }
    status.reader_count = readers->value().size();
  }
  return status;
}

std::expected<MediaStatus, std::string> read_control_api_answer(std::string_view bytes) {
  // Done before any parsing, so the status line quoted in an error message is known to be valid
  // text.
  if (!is_valid_utf8(bytes)) {
    return std::unexpected("MediaMTX API returned invalid text: " +
                           invalid_utf8_description(bytes));
  }
  return classify_response(bytes);
}

}  // namespace xelvo
