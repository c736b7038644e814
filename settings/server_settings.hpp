// The settings records that the page sends, as text exactly as typed.
#pragma once

#include <expected>
#include <string>

#include "common/json.hpp"
#include "settings/json_document.hpp"

namespace xelvo {

struct ServerSettings {
  std::string webrtcPort;
  std::string playbackPort;
  std::string controlApiPort;
  std::string outputDirectory;
  std::string retentionGigabytes;
  std::string recordSegmentDuration;
  std::string webAuth;
  std::string extensionAuth;
};

struct StorageSettings {
  std::string outputDirectory;
  std::string retentionGigabytes;
};

// The first six ServerSettings texts: kept while MediaMTX runs, never the keys.
struct ActiveSettings {
  std::string webrtcPort;
  std::string playbackPort;
  std::string controlApiPort;
  std::string outputDirectory;
  std::string retentionGigabytes;
  std::string recordSegmentDuration;

  bool operator==(const ActiveSettings&) const = default;
};

ActiveSettings active_settings_of(const ServerSettings& settings);
StorageSettings storage_settings_of(const ServerSettings& settings);

// Reading from a JSON object (members by exact name, others ignored) or from an array of
// the texts in declaration order. Errors are the JSON reader's sentences:
// "missing field `webrtcPort`", "duplicate field `webrtcPort`", or a type message.
std::expected<ServerSettings, std::string> read_server_settings(const JsonRef& json);
std::expected<StorageSettings, std::string> read_storage_settings(const JsonRef& json);

// {"webrtcPort": ..., ..., "recordSegmentDuration": ...} in declaration order.
Json to_json(const ActiveSettings& settings);

}  // namespace xelvo
