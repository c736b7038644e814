#include "standin/config.hpp"

#include <yaml-cpp/yaml.h>

#include <cerrno>
#include <cmath>
#include <fstream>
#include <functional>
#include <map>

#include "common/errors.hpp"

namespace standin {
namespace {

using std::chrono::microseconds;

// Our template is about 5 KB and a generated configuration not much more; a file many times
// that size is not a configuration, and the YAML parser would hold all of it several times.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// A refusal that names the key at fault; turned into the one error sentence at the top.
struct KeyError {
  std::string key;
  std::string problem;
};

template <typename T>
using Parsed = std::expected<T, KeyError>;

std::string join_key(const std::string& parent, const std::string& key) {
  return parent.empty() ? key : parent + "." + key;
}

std::string node_kind(const YAML::Node& node) {
  switch (node.Type()) {
    case YAML::NodeType::Sequence:
      return "a list";
    case YAML::NodeType::Map:
      return "a mapping";
    case YAML::NodeType::Null:
      return "empty";
    default:
      return "\"" + node.Scalar() + "\"";
  }
}

// A scalar text; an empty value ("pass:") counts as the empty text.
Parsed<std::string> read_text(const YAML::Node& node, const std::string& key) {
  if (node.IsNull()) return std::string{};
  if (!node.IsScalar())
    return std::unexpected(KeyError{key, "expected a text, got " + node_kind(node)});
  return node.Scalar();
}

Parsed<bool> read_bool(const YAML::Node& node, const std::string& key) {
  bool value = false;
  if (!node.IsScalar() || !YAML::convert<bool>::decode(node, value)) {
    return std::unexpected(KeyError{key, "expected true or false, got " + node_kind(node)});
  }
  return value;
}

Parsed<microseconds> read_duration(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return std::unexpected(KeyError{key, "expected a duration, got " + node_kind(node)});
  }
  auto duration = parse_duration(node.Scalar());
  if (!duration) {
    return std::unexpected(
        KeyError{key, "expected a duration such as 10s or 1h, got " + node_kind(node)});
  }
  return *duration;
}

Parsed<ListenAddress> read_address(const YAML::Node& node, const std::string& key) {
  if (!node.IsScalar()) {
    return std::unexpected(KeyError{key, "expected an address, got " + node_kind(node)});
  }
  auto address = parse_listen_address(node.Scalar());
  if (!address) {
    return std::unexpected(KeyError{
        key, "expected an address such as :8889 or 127.0.0.1:9997, got " + node_kind(node)});
  }
  return *address;
}

Parsed<std::vector<std::string>> read_text_list(const YAML::Node& node, const std::string& key) {
  std::vector<std::string> values;
  if (node.IsNull()) return values;
  if (!node.IsSequence()) {
    return std::unexpected(KeyError{key, "expected a list, got " + node_kind(node)});
  }
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto text = read_text(node[i], key + "[" + std::to_string(i) + "]");
    if (!text) return std::unexpected(text.error());
    values.push_back(*text);
  }
  return values;
}

// Walks a mapping, handing each known key to its reader and refusing any other key.
using KeyReader = std::function<std::optional<KeyError>(const YAML::Node&, const std::string&)>;

std::optional<KeyError> read_mapping(const YAML::Node& node, const std::string& where,
                                     const std::map<std::string, KeyReader>& readers) {
  if (node.IsNull()) return std::nullopt;
  if (!node.IsMap()) {
    return KeyError{where.empty() ? "(document)" : where,
                    "expected a mapping, got " + node_kind(node)};
  }
  for (const auto& item : node) {
    if (!item.first.IsScalar()) {
      return KeyError{where.empty() ? "(document)" : where, "a key is not a text"};
    }
    const std::string name = item.first.Scalar();
    const std::string key = join_key(where, name);
    auto reader = readers.find(name);
    if (reader == readers.end()) return KeyError{key, "unknown setting"};
    if (auto error = reader->second(item.second, key)) return error;
  }
  return std::nullopt;
}

template <typename T, typename Reader>
KeyReader into(T& target, Reader reader) {
  return
      [&target, reader](const YAML::Node& node, const std::string& key) -> std::optional<KeyError> {
        auto value = reader(node, key);
        if (!value) return value.error();
        target = std::move(*value);
        return std::nullopt;
      };
}

Parsed<LogLevel> read_log_level(const YAML::Node& node, const std::string& key) {
  static const std::map<std::string, LogLevel> levels = {{"error", LogLevel::error},
                                                         {"warn", LogLevel::warn},
                                                         {"info", LogLevel::info},
                                                         {"debug", LogLevel::debug}};
  if (node.IsScalar()) {
    auto level = levels.find(node.Scalar());
    if (level != levels.end()) return level->second;
  }
  return std::unexpected(
      KeyError{key, "expected error, warn, info or debug, got " + node_kind(node)});
}

Parsed<std::string> read_one_of(const YAML::Node& node, const std::string& key,
                                const std::vector<std::string>& choices) {
  auto text = read_text(node, key);
  if (!text) return text;
  for (const auto& choice : choices) {
    if (*text == choice) return text;
  }
  std::string list;
  for (const auto& choice : choices) list += (list.empty() ? "" : ", ") + choice;
  return std::unexpected(KeyError{key, "expected one of " + list + ", got " + node_kind(node)});
}

Parsed<Permission> read_permission(const YAML::Node& node, const std::string& key) {
  Permission permission;
  bool has_action = false;
  auto error = read_mapping(
      node, key,
      {{"action",
        [&](const YAML::Node& value, const std::string& action_key) -> std::optional<KeyError> {
          static const std::map<std::string, Action> actions = {{"publish", Action::publish},
                                                                {"read", Action::read},
                                                                {"playback", Action::playback},
                                                                {"api", Action::api}};
          auto action = value.IsScalar() ? actions.find(value.Scalar()) : actions.end();
          if (action == actions.end()) {
            return KeyError{action_key,
                            "expected publish, read, playback or api, got " + node_kind(value)};
          }
          permission.action = action->second;
          has_action = true;
          return std::nullopt;
        }},
       {"path", into(permission.path,
                     [](const YAML::Node& value,
                        const std::string& path_key) -> Parsed<std::optional<std::string>> {
                       auto text = read_text(value, path_key);
                       if (!text) return std::unexpected(text.error());
                       return text->empty() ? std::nullopt : std::optional<std::string>(*text);
                     })}});
  if (error) return std::unexpected(*error);
  if (!node.IsMap() || !has_action) {
    return std::unexpected(KeyError{join_key(key, "action"), "missing"});
  }
  return permission;
}

Parsed<IceServer> read_ice_server(const YAML::Node& node, const std::string& key) {
  IceServer server;
  // Whether only clients use the server changes nothing here: the stand-in's own sessions
  // gather no server-reflexive or relayed candidates.
  bool client_only = false;
  auto error = read_mapping(node, key,
                            {{"url", into(server.url, read_text)},
                             {"username", into(server.username, read_text)},
                             {"password", into(server.password, read_text)},
                             {"clientOnly", into(client_only, read_bool)}});
  if (error) return std::unexpected(*error);
  if (!node.IsMap() || server.url.empty()) {
    return std::unexpected(KeyError{join_key(key, "url"), "missing"});
  }
  return server;
}

Parsed<std::vector<IceServer>> read_ice_servers(const YAML::Node& node, const std::string& key) {
  std::vector<IceServer> servers;
  if (node.IsNull()) return servers;
  if (!node.IsSequence()) {
    return std::unexpected(KeyError{key, "expected a list, got " + node_kind(node)});
  }
  for (std::size_t i = 0; i < node.size(); ++i) {
    auto server = read_ice_server(node[i], key + "[" + std::to_string(i) + "]");
    if (!server) return std::unexpected(server.error());
    servers.push_back(*server);
  }
  return servers;
}

Parsed<User> read_user(const YAML::Node& node, const std::string& key) {
  User user;
  bool has_user = false;
  auto error = read_mapping(
      node, key,
      {{"user",
        [&](const YAML::Node& value, const std::string& user_key) -> std::optional<KeyError> {
          auto text = read_text(value, user_key);
          if (!text) return text.error();
          user.user = *text;
          has_user = true;
          return std::nullopt;
        }},
       {"pass", into(user.pass, read_text)},
       {"ips", into(user.ips, read_text_list)},
       {"permissions",
        [&](const YAML::Node& value, const std::string& list_key) -> std::optional<KeyError> {
          if (value.IsNull()) return std::nullopt;
          if (!value.IsSequence())
            return KeyError{list_key, "expected a list, got " + node_kind(value)};
          for (std::size_t i = 0; i < value.size(); ++i) {
            auto permission = read_permission(value[i], list_key + "[" + std::to_string(i) + "]");
            if (!permission) return permission.error();
            user.permissions.push_back(*permission);
          }
          return std::nullopt;
        }}});
  if (error) return std::unexpected(*error);
  if (!node.IsMap() || !has_user || user.user.empty()) {
    return std::unexpected(KeyError{join_key(key, "user"), "missing"});
  }
  return user;
}

std::map<std::string, KeyReader> path_readers(PathSettings& settings) {
  return {{"source", into(settings.source,
                          [](const YAML::Node& node, const std::string& key) {
                            return read_one_of(node, key, {"publisher"});
                          })},
          {"record", into(settings.record, read_bool)},
          {"recordPath", into(settings.record_path, read_text)},
          {"recordFormat", into(settings.record_format,
                                [](const YAML::Node& node, const std::string& key) {
                                  return read_one_of(node, key, {"fmp4"});
                                })},
          {"recordPartDuration", into(settings.record_part_duration, read_duration)},
          {"recordSegmentDuration", into(settings.record_segment_duration, read_duration)},
          {"recordDeleteAfter", into(settings.record_delete_after, read_duration)}};
}

// A segment must close at least daily: the recordings of a day are found, measured and
// deleted by their segments, and a longer one would hold everything it records until then.
constexpr microseconds kMaxSegmentDuration = std::chrono::hours(24);

// Every field a segment's file name needs: the path, so that paths do not share files, and
// the start time down to the microsecond, so that two segments never share a name and the
// playback server can read each segment's start back from its name.
constexpr std::string_view kRecordPathFields[] = {"%path", "%Y", "%m", "%d",
                                                  "%H",    "%M", "%S", "%f"};

std::optional<KeyError> check_record_path(const std::string& pattern, const std::string& key) {
  for (std::string_view field : kRecordPathFields) {
    if (pattern.find(field) != std::string::npos) continue;
    return KeyError{join_key(key, "recordPath"),
                    "\"" + pattern + "\" lacks " + std::string(field) +
                        "; it must contain %path, %Y, %m, %d, %H, %M, %S and %f"};
  }
  return std::nullopt;
}

// Rejects settings that read well one by one but cannot work together.
std::optional<KeyError> check_path(const PathSettings& settings, const std::string& key) {
  if (settings.record_segment_duration <= microseconds::zero()) {
    return KeyError{join_key(key, "recordSegmentDuration"), "must be longer than zero"};
  }
  if (settings.record_segment_duration > kMaxSegmentDuration) {
    return KeyError{join_key(key, "recordSegmentDuration"), "must not be longer than 24h"};
  }
  if (auto problem = check_record_path(settings.record_path, key)) return problem;
  if (settings.record_part_duration <= microseconds::zero()) {
    return KeyError{join_key(key, "recordPartDuration"), "must be longer than zero"};
  }
  if (settings.record && settings.record_path.empty()) {
    return KeyError{join_key(key, "recordPath"), "must not be empty while recording"};
  }
  return std::nullopt;
}

std::optional<KeyError> read_config(const YAML::Node& root, Config& config) {
  // Raw YAML of the paths; each entry starts from the path defaults, wherever they stand.
  YAML::Node paths_node;
  std::string ignored_text;
  std::vector<std::string> ignored_list;
  bool ignored_bool = false;
  auto error = read_mapping(
      root, "",
      {{"logLevel", into(config.log_level, read_log_level)},
       {"logDestinations", into(ignored_list, read_text_list)},
       {"readTimeout", into(config.read_timeout, read_duration)},
       {"writeTimeout", into(config.write_timeout, read_duration)},
       {"authMethod", into(ignored_text,
                           [](const YAML::Node& node, const std::string& key) {
                             return read_one_of(node, key, {"internal"});
                           })},
       {"authInternalUsers",
        [&](const YAML::Node& node, const std::string& key) -> std::optional<KeyError> {
          if (node.IsNull()) return std::nullopt;
          if (!node.IsSequence()) return KeyError{key, "expected a list, got " + node_kind(node)};
          for (std::size_t i = 0; i < node.size(); ++i) {
            auto user = read_user(node[i], key + "[" + std::to_string(i) + "]");
            if (!user) return user.error();
            config.users.push_back(*user);
          }
          return std::nullopt;
        }},
       {"api", into(config.api, read_bool)},
       {"apiAddress", into(config.api_address, read_address)},
       {"apiAllowOrigins", into(config.api_allow_origins, read_text_list)},
       {"playback", into(config.playback, read_bool)},
       {"playbackAddress", into(config.playback_address, read_address)},
       {"playbackAllowOrigins", into(config.playback_allow_origins, read_text_list)},
       // Protocols the stand-in does not serve: read for their type, then ignored.
       {"rtsp", into(ignored_bool, read_bool)},
       {"rtmp", into(ignored_bool, read_bool)},
       {"hls", into(ignored_bool, read_bool)},
       {"srt", into(ignored_bool, read_bool)},
       {"moq", into(ignored_bool, read_bool)},
       {"webrtc", into(config.webrtc, read_bool)},
       {"webrtcAddress", into(config.webrtc_address, read_address)},
       {"webrtcLocalUDPAddress", into(config.webrtc_local_udp_address, read_address)},
       {"webrtcAdditionalHosts", into(config.webrtc_additional_hosts, read_text_list)},
       {"webrtcICEServers2", into(config.webrtc_ice_servers, read_ice_servers)},
       {"pathDefaults",
        [&](const YAML::Node& node, const std::string& key) {
          return read_mapping(node, key, path_readers(config.path_defaults));
        }},
       {"paths", [&](const YAML::Node& node, const std::string& key) -> std::optional<KeyError> {
          if (!node.IsNull() && !node.IsMap()) {
            return KeyError{key, "expected a mapping, got " + node_kind(node)};
          }
          paths_node = node;
          return std::nullopt;
        }}});
  if (error) return error;
  if (auto problem = check_path(config.path_defaults, "pathDefaults")) return problem;

  if (!paths_node || paths_node.IsNull()) return std::nullopt;
  for (const auto& item : paths_node) {
    if (!item.first.IsScalar() || item.first.Scalar().empty()) {
      return KeyError{"paths", "a path name is empty or not a text"};
    }
    PathEntry entry{item.first.Scalar(), config.path_defaults};
    const std::string key = "paths." + entry.name;
    if (entry.name.front() == '~') {
      return KeyError{key, "regular-expression path names are not supported by the stand-in"};
    }
    if (!is_valid_path_name(entry.name)) return KeyError{key, "invalid path name"};
    if (auto problem = read_mapping(item.second, key, path_readers(entry.settings))) {
      return problem;
    }
    if (auto problem = check_path(entry.settings, key)) return problem;
    config.paths.push_back(std::move(entry));
  }
  return std::nullopt;
}

}  // namespace

std::string_view action_name(Action action) {
  switch (action) {
    case Action::publish:
      return "publish";
    case Action::read:
      return "read";
    case Action::playback:
      return "playback";
    case Action::api:
      return "api";
  }
  return "unknown";
}

std::optional<std::chrono::microseconds> parse_duration(std::string_view text) {
  // Far more than any duration the server can use; a longer number would not even fit a
  // double (std::stod refuses it by throwing).
  constexpr std::size_t kMaxDurationDigits = 24;
  static const std::vector<std::pair<std::string_view, double>> units = {
      {"ns", 1e-3}, {"us", 1.0}, {"µs", 1.0},   {"ms", 1e3},
      {"s", 1e6},   {"m", 60e6}, {"h", 3600e6}, {"d", 86400e6}};
  if (text.empty()) return std::nullopt;
  if (text == "0") return std::chrono::microseconds::zero();
  double total = 0;
  while (!text.empty()) {
    std::size_t digits = 0;
    bool seen_digit = false;
    bool seen_point = false;
    while (digits < text.size() &&
           ((text[digits] >= '0' && text[digits] <= '9') || (text[digits] == '.' && !seen_point))) {
      seen_point = seen_point || text[digits] == '.';
      seen_digit = seen_digit || text[digits] != '.';
      ++digits;
    }
    if (!seen_digit || digits > kMaxDurationDigits) return std::nullopt;
    const double number = std::stod(std::string(text.substr(0, digits)));
    text.remove_prefix(digits);
    const std::pair<std::string_view, double>* unit = nullptr;
    for (const auto& candidate : units) {
      // "ms" before "m": the longest unit that matches wins.
      if (text.starts_with(candidate.first) &&
          (unit == nullptr || candidate.first.size() > unit->first.size())) {
        unit = &candidate;
      }
    }
    if (unit == nullptr) return std::nullopt;
    text.remove_prefix(unit->first.size());
    total += number * unit->second;
  }
  if (total > 1e15) return std::nullopt;
  return std::chrono::microseconds(static_cast<long long>(std::llround(total)));
}

std::optional<ListenAddress> parse_listen_address(std::string_view text) {
  const auto colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  std::string_view port = text.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string_view::npos) {
    return std::nullopt;
  }
  if (port.starts_with('+')) port.remove_prefix(1);
  if (port.empty() || port.size() > 10) return std::nullopt;
  unsigned long value = 0;
  for (char digit : port) {
    if (digit < '0' || digit > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(digit - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return ListenAddress{std::string(host), static_cast<unsigned>(value), std::string(text)};
}

bool is_valid_path_name(std::string_view name) {
  if (name.empty() || name.size() > 255) return false;
  std::size_t component_start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i == name.size() || name[i] == '/') {
      const std::string_view component = name.substr(component_start, i - component_start);
      if (component.empty() || component == "." || component == "..") return false;
      component_start = i + 1;
      continue;
    }
    const char c = name[i];
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                         (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == '~';
    if (!allowed) return false;
  }
  return true;
}

const PathEntry* find_path(const Config& config, std::string_view name) {
  if (!is_valid_path_name(name)) return nullptr;
  for (const auto& entry : config.paths) {
    if (entry.name == name) return &entry;
  }
  for (const auto& entry : config.paths) {
    if (entry.name == "all_others" || entry.name == "all") return &entry;
  }
  return nullptr;
}

std::expected<Config, std::string> parse_config(std::string_view yaml_text) {
  YAML::Node root;
  try {
    root = YAML::Load(std::string(yaml_text));
  } catch (const YAML::Exception& error) {
    return std::unexpected("invalid configuration: not valid YAML at line " +
                           std::to_string(error.mark.line + 1) + ", column " +
                           std::to_string(error.mark.column + 1) + ": " + error.msg);
  }
  Config config;
  std::optional<KeyError> error;
  try {
    error = read_config(root, config);
  } catch (const YAML::Exception& exception) {
    return std::unexpected("invalid configuration: " + std::string(exception.what()));
  }
  if (error) {
    return std::unexpected("invalid configuration: key \"" + error->key + "\": " + error->problem);
  }
  return config;
}

std::expected<Config, std::string> load_config(const std::string& file_path) {
  std::ifstream file(file_path, std::ios::binary);
  if (!file) {
    return std::unexpected("could not read configuration " + xelvo::display_path(file_path) + ": " +
                           xelvo::last_os_error());
  }
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  if (file.bad()) {
    return std::unexpected("could not read configuration " + xelvo::display_path(file_path) + ": " +
                           xelvo::last_os_error());
  }
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) {
    return std::unexpected("invalid configuration: " + xelvo::display_path(file_path) +
                           " is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  return parse_config(text);
}

}  // namespace standin
