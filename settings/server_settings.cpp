/*
 * Turns JSON into settings records and the active settings back into JSON. Each readable record
 * has a table pairing a JSON key with a member pointer, and one template, read_record, walks
 * either table, so both records follow the same rules and give the same messages. The first
 * problem ends the read. Only the shape is checked here: texts are copied as they are, and an
 * empty one is accepted.
 */
#include "settings/server_settings.hpp"

#include <array>
#include <string_view>
#include <utility>

namespace xelvo {

namespace {

// A record's fields in declaration order, each bound to its member.
template <class Record>
struct Field {
  std::string_view key;
  std::string Record::*member;
};

// The order matters: it sets the positions of the array form and which missing field is reported
// first. Array element 3, for example, fills outputDirectory.
constexpr std::array<Field<ServerSettings>, 8> kServerFields{{
    {"webrtcPort", &ServerSettings::webrtcPort},
    {"playbackPort", &ServerSettings::playbackPort},
    {"controlApiPort", &ServerSettings::controlApiPort},
    {"outputDirectory", &ServerSettings::outputDirectory},
    {"retentionGigabytes", &ServerSettings::retentionGigabytes},
    {"recordSegmentDuration", &ServerSettings::recordSegmentDuration},
    {"webAuth", &ServerSettings::webAuth},
    {"extensionAuth", &ServerSettings::extensionAuth},
}};

constexpr std::array<Field<StorageSettings>, 2> kStorageFields{{
    {"outputDirectory", &StorageSettings::outputDirectory},
    {"retentionGigabytes", &StorageSettings::retentionGigabytes},
}};

std::expected<std::string, std::string> read_text(const Json& value) {
  // Nothing is converted to text: a port sent as the number 10 is refused with "invalid type:
  // integer `10`, expected a string".
  if (!value.is_string()) return std::unexpected(json_type_error(value, "a string"));
  return value.get<std::string>();
}

// Object form: members in document order, unknown ones ignored, then the missing ones in
// declaration order. Array form: exactly one text per field, in declaration order.
template <class Record, std::size_t N>
std::expected<Record, std::string> read_record(const JsonRef& json,
                                               const std::array<Field<Record>, N>& fields,
                                               std::string_view record_name) {
  const Json& value = json.value();
  Record record;
  if (value.is_array()) {
    // Neither short nor long arrays are accepted. One text for StorageSettings gives "invalid
    // length 1, expected struct StorageSettings with 2 elements".
    if (value.size() != N) {
      return std::unexpected("invalid length " + std::to_string(value.size()) +
                             ", expected struct " + std::string(record_name) + " with " +
                             std::to_string(N) + " elements");
    }
    for (std::size_t i = 0; i < N; ++i) {
      auto text = read_text(value[i]);
      if (!text) return std::unexpected(text.error());
      record.*fields[i].member = std::move(*text);
    }
    return record;
  }
  if (!value.is_object()) {
    return std::unexpected(json_type_error(value, "struct " + std::string(record_name)));
  }
  // Presence is tracked apart from the record because an empty string is a legal value and cannot
  // stand for "missing".
  std::array<bool, N> seen{};
  for (const auto& [key, member] : value.items()) {
    for (std::size_t i = 0; i < N; ++i) {
      if (fields[i].key != key) continue;
      // The tree holds just the last of repeated members, so the loop meets the key once and the
      // document has to be asked. This comes before the type check, so a repeated field with a
      // wrong type is reported as a duplicate. Names outside the table never get here, repeated or
      // not.
      if (json.member_repeated(key)) {
        return std::unexpected("duplicate field `" + std::string(key) + "`");
      }
      auto text = read_text(member);
      if (!text) return std::unexpected(text.error());
      record.*fields[i].member = std::move(*text);
      seen[i] = true;
    }
  }
  for (std::size_t i = 0; i < N; ++i) {
    if (!seen[i]) return std::unexpected("missing field `" + std::string(fields[i].key) + "`");
  }
  return record;
}

}  // namespace

ActiveSettings active_settings_of(const ServerSettings& s) {
  // The values are matched by position and all are strings, so a swapped pair would still compile;
  // keep the order of the struct's declaration.
  return ActiveSettings{s.webrtcPort,      s.playbackPort,       s.controlApiPort,
                        s.outputDirectory, s.retentionGigabytes, s.recordSegmentDuration};
}

StorageSettings storage_settings_of(const ServerSettings& s) {
  return StorageSettings{s.outputDirectory, s.retentionGigabytes};
}

std::expected<ServerSettings, std::string> read_server_settings(const JsonRef& json) {
  return read_record(json, kServerFields, "ServerSettings");
}

std::expected<StorageSettings, std::string> read_storage_settings(const JsonRef& json) {
  return read_record(json, kStorageFields, "StorageSettings");
}

Json to_json(const ActiveSettings& s) {
  // The key names are written out separately from kServerFields, so renaming a field means
  // changing both places.
  Json json = Json::object();
  json["webrtcPort"] = s.webrtcPort;
  json["playbackPort"] = s.playbackPort;
  json["controlApiPort"] = s.controlApiPort;
  json["outputDirectory"] = s.outputDirectory;
  json["retentionGigabytes"] = s.retentionGigabytes;
  json["recordSegmentDuration"] = s.recordSegmentDuration;
  return json;
}

}  // namespace xelvo
