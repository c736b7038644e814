#include "mediamtx/control_api_answer.hpp"

#include <cstdio>

#include "common/errors.hpp"
#include "settings/json_document.hpp"

namespace xelvo {

namespace {

std::string invalid_utf8_description(std::string_view bytes) {
  const std::size_t index = valid_utf8_prefix(bytes);
  char byte[8];
  std::snprintf(byte, sizeof byte, "0x%02x", static_cast<unsigned char>(bytes[index]));
  return "invalid UTF-8 sequence starting with byte " + std::string(byte) + " at index " +
         std::to_string(index);
}

std::expected<MediaStatus, std::string> classify_response(std::string_view text) {
  const std::size_t blank = text.find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    return std::unexpected("MediaMTX API returned an invalid response");
  }
  const std::string_view head = text.substr(0, blank);
  const std::string_view body = text.substr(blank + 4);
  if (head.starts_with("HTTP/1.1 404")) return MediaStatus{true, false, 0};
  if (head.starts_with("HTTP/1.1 200")) {
    auto path = decode_media_path_status(body);
    if (!path) return std::unexpected("Could not decode MediaMTX API response: " + path.error());
    return MediaStatus{true, path->online, path->reader_count};
  }
  if (head.empty()) return std::unexpected("MediaMTX API returned an error");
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
  if (const std::optional<JsonRef> readers = root.member("readers")) {
    if (!readers->value().is_array()) {
      return std::unexpected(json_type_error(readers->value(), "a sequence"));
    }
    status.reader_count = readers->value().size();
  }
  return status;
}

std::expected<MediaStatus, std::string> read_control_api_answer(std::string_view bytes) {
  if (!is_valid_utf8(bytes)) {
    return std::unexpected("MediaMTX API returned invalid text: " +
                           invalid_utf8_description(bytes));
  }
  return classify_response(bytes);
}

}  // namespace xelvo
