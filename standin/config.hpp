// The stand-in's view of its YAML configuration file: the settings of our template and of
// the configurations the control panel generates from it, and nothing else.
#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace standin {

enum class Action { publish, read, playback, api };

std::string_view action_name(Action action);

struct Permission {
  Action action = Action::read;
  // Empty: every path.
  std::optional<std::string> path;
};

struct User {
  // "any" stands for every client, with or without credentials.
  std::string user;
  std::string pass;
  // Addresses or networks ("127.0.0.1", "10.0.0.0/8", "::1"); empty allows every client.
  std::vector<std::string> ips;
  std::vector<Permission> permissions;
};

struct PathSettings {
  std::string source = "publisher";
  bool record = false;
  std::string record_path = "./recordings/%path/%Y-%m-%d_%H-%M-%S-%f";
  std::string record_format = "fmp4";
  std::chrono::microseconds record_part_duration = std::chrono::seconds(1);
  std::chrono::microseconds record_segment_duration = std::chrono::hours(1);
  // Closed segments older than this are deleted by the server itself; zero keeps them.
  std::chrono::microseconds record_delete_after = std::chrono::hours(24);
};

struct PathEntry {
  std::string name;
  PathSettings settings;
};

// A listen address "host:port"; an empty host means every address.
struct ListenAddress {
  std::string host;
  unsigned port = 0;
  std::string text;
};

// A STUN or TURN server that WebRTC clients are told about.
struct IceServer {
  std::string url;
  std::string username;
  std::string password;
};

enum class LogLevel { error, warn, info, debug };

struct Config {
  LogLevel log_level = LogLevel::info;
  std::chrono::microseconds read_timeout = std::chrono::seconds(10);
  std::chrono::microseconds write_timeout = std::chrono::seconds(10);
  std::vector<User> users;
  bool api = false;
  ListenAddress api_address{"", 9997, ":9997"};
  // Origins whose pages may read the answers ("*": every origin).
  std::vector<std::string> api_allow_origins{"*"};
  bool playback = false;
  ListenAddress playback_address{"", 9996, ":9996"};
  std::vector<std::string> playback_allow_origins{"*"};
  bool webrtc = true;
  ListenAddress webrtc_address{"", 8889, ":8889"};
  ListenAddress webrtc_local_udp_address{"", 8189, ":8189"};
  // Addresses that ICE offers in addition to those of the network interfaces.
  std::vector<std::string> webrtc_additional_hosts;
  std::vector<IceServer> webrtc_ice_servers;
  PathSettings path_defaults;
  std::vector<PathEntry> paths;
};

// The configuration of the text of a YAML document, or one sentence naming the faulty key.
std::expected<Config, std::string> parse_config(std::string_view yaml_text);

// The same for a file; an unreadable file is an error too.
std::expected<Config, std::string> load_config(const std::string& file_path);

// Go-style durations as MediaMTX writes them: "1h", "10m", "1.5s", "1h30m", "250ms", and
// MediaMTX's own day unit: "1d".
std::optional<std::chrono::microseconds> parse_duration(std::string_view text);

// "host:port", ":port", "[v6]:port"; the port may carry one leading "+" and leading zeros.
std::optional<ListenAddress> parse_listen_address(std::string_view text);

// The longest path name served: a path name becomes a folder name in the record path, and
// file systems take no longer name than 255 bytes.
constexpr std::size_t kMaxPathNameLength = 255;

// Whether a requested path name is one the stand-in serves: letters, digits and "_-.~/", no
// empty, "." or ".." component. Path names become parts of file names through the record
// path pattern, so a name must never lead out of the recordings folder.
bool is_valid_path_name(std::string_view name);

// The settings of a path name: its own entry, else the catch-all entry ("all_others" or
// "all"), else none (the path is not configured).
const PathEntry* find_path(const Config& config, std::string_view name);

}  // namespace standin
