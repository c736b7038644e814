// libFuzzer target for the settings JSON reader: any text must end in a document or a
// sentence, a document must hold what the JSON library reads from the same text, and the
// server and storage settings records read from it must carry exactly its texts.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "settings/json_document.hpp"
#include "settings/server_settings.hpp"

namespace {

void check_record(const xelvo::JsonRef& json) {
  const auto server = xelvo::read_server_settings(json);
  if (!server && server.error().empty()) __builtin_trap();
  if (server && json.value().is_object() &&
      json.value().at("webAuth").get<std::string>() != server->webAuth) {
    __builtin_trap();
  }
  const auto storage = xelvo::read_storage_settings(json);
  if (!storage && storage.error().empty()) __builtin_trap();
  if (storage && json.value().is_object() &&
      json.value().at("outputDirectory").get<std::string>() != storage->outputDirectory) {
    __builtin_trap();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto document = xelvo::JsonDocument::parse(text);
  if (!document) {
    if (document.error().empty()) __builtin_trap();
    return 0;
  }
  // The last of repeated members wins, as with the library's own parser.
  if (document->root().value() != xelvo::Json::parse(text)) __builtin_trap();
  check_record(document->root());
  // The commands read their records from the "settings" argument.
  if (const auto settings = document->root().member("settings")) check_record(*settings);
  return 0;
}
