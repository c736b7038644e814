// The configuration's schema: every key a file may hold, the type each is read as, and the
// rules the settings must meet together; the defaults are the records' own (config.hpp).
#include "standin/config.hpp"

#include <fstream>
#include <map>

#include "common/errors.hpp"
#include "standin/yaml_reading.hpp"

namespace standin {
namespace {

using std::chrono::microseconds;

// Our template is about 5 KB and a generated configuration not much more; a file many times
// that size is not a configuration, and the YAML parser would hold all of it several times.
constexpr std::size_t kMaxConfigBytes = 1024 * 1024;

// Level names are compared exactly, so "Info" is refused like any unknown word. A list or mapping
// skips the lookup and gets the same error.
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

// Each key's reader writes into the local permission, which is returned only once the whole entry
// has been read without an error.
Parsed<Permission> read_permission(const YAML::Node& node, const std::string& key) {
  Permission permission;
  // Permission starts with Action::read, so the action field alone cannot tell "action: read" from
  // an entry that names no action. Without this flag an entry with only a path would quietly grant
  // reading.
  bool has_action = false;
  auto error = read_mapping(
      node, key,
      {{"action",
        [&](const YAML::Node& value, const std::string& action_key) -> std::optional<KeyError> {
          static const std::map<std::string, Action> actions = {{"publish", Action::publish},
                                                                {"read", Action::read},
                                                                {"playback", Action::playback},
                                                                {"api", Action::api}};
          // A value that is not a scalar is sent to end() without a lookup, so one test below
          // covers both a wrong type and an unknown word.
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
                       // An empty text is stored as no path at all, so an entry with path: ""
                       // grants its action on every path, just as one that leaves the key out.
                       return text->empty() ? std::nullopt : std::optional<std::string>(*text);
                     })}});
  if (error) return std::unexpected(*error);
  // An entry that is not a mapping can hold no action, so if read_mapping lets it through it is
  // reported in the same way as a mapping without one.
  if (!node.IsMap() || !has_action) {
    return std::unexpected(KeyError{join_key(key, "action"), "missing"});
  }
  return permission;
}

// Reads one entry of the ICE server list. Only the url is required; a username or password that is
// left out stays empty.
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
  // An empty url is refused like an absent one, since the entry would name no server that a client
  // could contact.
  if (!node.IsMap() || server.url.empty()) {
    return std::unexpected(KeyError{join_key(key, "url"), "missing"});
  }
  return server;
}

Parsed<std::vector<IceServer>> read_ice_servers(const YAML::Node& node, const std::string& key) {
  std::vector<IceServer> servers;
  // A key written without a value counts as an empty list, not as a wrong type.
  if (node.IsNull()) return servers;
  if (!node.IsSequence()) {
    return std::unexpected(KeyError{key, "expected a list, got " + node_kind(node)});
  }
  for (std::size_t i = 0; i < node.size(); ++i) {
    // The index goes into the key, counted from zero, so a fault in the second server is reported
    // under "webrtcICEServers2[1]". The first faulty entry ends the reading, and the servers read
    // before it are dropped.
    auto server = read_ice_server(node[i], key + "[" + std::to_string(i) + "]");
    if (!server) return std::unexpected(server.error());
    servers.push_back(*server);
  }
  return servers;
}

// Reads one internal user with its password, addresses and permissions. Only the name is required:
// pass stays empty, and the two lists stay without entries, when their keys are left out.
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
          // A permissions key without a value leaves the user with no permissions and is not an
          // error.
          if (value.IsNull()) return std::nullopt;
          if (!value.IsSequence())
            return KeyError{list_key, "expected a list, got " + node_kind(value)};
          for (std::size_t i = 0; i < value.size(); ++i) {
            // Permissions keep their order in the file, and an error in one of them rejects the
            // user as a whole, so no user is ever loaded with part of the permissions written for
            // it.
            auto permission = read_permission(value[i], list_key + "[" + std::to_string(i) + "]");
            if (!permission) return permission.error();
            user.permissions.push_back(*permission);
          }
          return std::nullopt;
        }}});
  if (error) return std::unexpected(*error);
  // The name is checked after all keys are read, because the keys of a mapping may stand in any
  // order.
  if (!node.IsMap() || !has_user || user.user.empty()) {
    return std::unexpected(KeyError{join_key(key, "user"), "missing"});
  }
  // MediaMTX also accepts Argon2 hashes; the stand-in has no Argon2, and taking the hash for a
  // clear password would lock the user out without a word.
  if (user.pass.starts_with("argon2:")) {
    return std::unexpected(
        KeyError{join_key(key, "pass"),
                 "argon2 hashes are not supported; give the password as sha256:<base64 of its "
                 "SHA-256 digest> or as plain text"});
  }
  return user;
}

// The readers for the keys of one path, shared by pathDefaults and each entry under paths so that
// both accept the same keys. They write straight into settings, which must therefore outlive the
// returned map. A key that the file leaves out runs no reader and its field keeps the value it
// had, which is how defaults survive.
std::map<std::string, KeyReader> path_readers(PathSettings& settings) {
  return {{"source", into(settings.source,
                          [](const YAML::Node& node, const std::string& key) {
                            // The list holds the one accepted value, so a path that asks for
                            // another kind of source stops the configuration from loading instead
                            // of being served as something else.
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

// Looks for the fields in the order of kRecordPathFields and reports the first one absent.
// "./rec/%path/%Y-%m-%d" passes the first four and is refused for lacking %H. Only presence is
// checked: the fields may stand in any order, with any text between them.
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
  // These checks see only the final values, so they hold for defaults and written settings alike.
  // A duration that rounds to zero microseconds, such as "400ns", is caught here although it reads
  // without an error.
  if (settings.record_segment_duration <= microseconds::zero()) {
    return KeyError{join_key(key, "recordSegmentDuration"), "must be longer than zero"};
  }
  // The limit itself is allowed: "24h" and "1d" both give 86,400,000,000 microseconds and pass,
  // while "25h" is refused.
  if (settings.record_segment_duration > kMaxSegmentDuration) {
    return KeyError{join_key(key, "recordSegmentDuration"), "must not be longer than 24h"};
  }
  // Applies whether or not the path records, so a pattern that lacks a field is reported even
  // while record is off.
  if (auto problem = check_record_path(settings.record_path, key)) return problem;
  if (settings.record_part_duration <= microseconds::zero()) {
    return KeyError{join_key(key, "recordPartDuration"), "must be longer than zero"};
  }
  if (settings.record && settings.record_path.empty()) {
    return KeyError{join_key(key, "recordPath"), "must not be empty while recording"};
  }
  return std::nullopt;
}

// Fills config in two passes. The first reads the top-level keys and only sets the paths aside;
// the second builds each path from the defaults, which are complete by then. On an error config is
// left partly filled, so the caller must discard it.
std::optional<KeyError> read_config(const YAML::Node& root, Config& config) {
  // Raw YAML of the paths; each entry starts from the path defaults, wherever they stand.
  YAML::Node paths_node;
  // Targets for settings that are checked but have no effect. Their readers write into these
  // locals, which must therefore live until read_mapping returns. A value of the wrong type is
  // still an error.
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
                             // A configuration that relies on another way of authenticating is
                             // refused here, because only the users listed in the file are
                             // consulted.
                             return read_one_of(node, key, {"internal"});
                           })},
       {"authInternalUsers",
        [&](const YAML::Node& node, const std::string& key) -> std::optional<KeyError> {
          // A key without a value adds nobody. Config starts with no users either, so the list
          // then stays empty.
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
          // Fills the defaults in place. They are checked by check_path only after all top-level
          // keys have been read.
          return read_mapping(node, key, path_readers(config.path_defaults));
        }},
       {"paths", [&](const YAML::Node& node, const std::string& key) -> std::optional<KeyError> {
          if (!node.IsNull() && !node.IsMap()) {
            return KeyError{key, "expected a mapping, got " + node_kind(node)};
          }
          // A YAML::Node is a handle to shared data, so this keeps the paths readable after the
          // callback returns without copying them.
          paths_node = node;
          return std::nullopt;
        }}});
  if (error) return error;
  // Checked before any path is built and even when there are no paths, so a bad default is
  // reported once under pathDefaults and not under the first path that inherits it.
  if (auto problem = check_path(config.path_defaults, "pathDefaults")) return problem;

  // A file without the key and one with an empty paths key both load with no configured path, and
  // find_path then finds nothing for any name.
  if (!paths_node || paths_node.IsNull()) return std::nullopt;
  for (const auto& item : paths_node) {
    // YAML allows a list or a mapping as a key, and neither can name a path. The error names
    // "paths" because there is no path name to give.
    if (!item.first.IsScalar() || item.first.Scalar().empty()) {
      return KeyError{"paths", "a path name is empty or not a text"};
    }
    // Starts from a copy of the defaults, which the entry's own keys then overwrite. With record:
    // true and recordDeleteAfter: 2d in pathDefaults, an entry holding only record: false ends up
    // not recording but still has two days as its deletion age.
    PathEntry entry{item.first.Scalar(), config.path_defaults};
    const std::string key = "paths." + entry.name;
    // Tested before is_valid_path_name, which allows "~": a name such as "~cam" would otherwise be
    // accepted as a literal path name. Reading front() relies on the check for an empty name
    // above.
    if (entry.name.front() == '~') {
      return KeyError{key, "regular-expression path names are not supported by the stand-in"};
    }
    // The catch-all names "all" and "all_others" pass this test as ordinary names; find_path gives
    // them their meaning later.
    if (!is_valid_path_name(entry.name)) return KeyError{key, "invalid path name"};
    if (auto problem = read_mapping(item.second, key, path_readers(entry.settings))) {
      return problem;
    }
    // Checks the merged settings, since an entry can break a rule that its defaults met, for
    // example by giving a recordPath without %f.
    if (auto problem = check_path(entry.settings, key)) return problem;
    // Entries keep the order of the file, which decides in find_path which catch-all entry wins if
    // both are present.
    config.paths.push_back(std::move(entry));
  }
  return std::nullopt;
}

}  // namespace

// Turns the text into a node tree, then the tree into a Config. Both steps report failure through
// the returned value, so YAML exceptions do not reach the caller.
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
  // Nodes can throw while they are being read too, not only while the text is parsed, so the
  // second step needs its own handler.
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

// Reads at most one byte beyond the size limit, so a huge file costs no more memory or time than
// one that is just too large.
std::expected<Config, std::string> load_config(const std::string& file_path) {
  std::ifstream file(file_path, std::ios::binary);
  if (!file) {
    return std::unexpected("could not read configuration " + xelvo::display_path(file_path) + ": " +
                           xelvo::last_os_error());
  }
  // The extra byte tells a file of exactly the limit from a larger one: 1,048,576 bytes leave it
  // unused and are accepted, while a larger file fills all 1,048,577 and is refused below.
  std::string text(kMaxConfigBytes + 1, '\0');
  file.read(text.data(), static_cast<std::streamsize>(text.size()));
  // A file shorter than the buffer sets the end and fail flags, which is the normal case here.
  // Only bad() means that reading itself failed, so testing the stream as a whole would reject
  // every file within the limit.
  if (file.bad()) {
    return std::unexpected("could not read configuration " + xelvo::display_path(file_path) + ": " +
                           xelvo::last_os_error());
  }
  // Cuts off the unused zero bytes, which would otherwise reach the YAML parser as part of the
  // text.
  text.resize(static_cast<std::size_t>(file.gcount()));
  if (text.size() > kMaxConfigBytes) {
    return std::unexpected("invalid configuration: " + xelvo::display_path(file_path) +
                           " is larger than " + std::to_string(kMaxConfigBytes) + " bytes");
  }
  return parse_config(text);
}

}  // namespace standin
