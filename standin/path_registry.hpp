// What is live right now: per path, the publishing session and the reading sessions.
// Thread-safe: media threads update the byte counters while HTTP handlers read snapshots.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "common/json.hpp"

namespace standin {

struct SessionInfo {
  std::string id;
  // The control API's name of the protocol; the stand-in only has WebRTC sessions.
  std::string type = "webRTCSession";
  std::string remote_address;
  std::chrono::system_clock::time_point created = std::chrono::system_clock::now();
  std::uint64_t bytes_received = 0;
  std::uint64_t bytes_sent = 0;
};

struct PathState {
  std::optional<SessionInfo> publisher;
  std::vector<SessionInfo> readers;
  // Names of the tracks the publisher sends ("H264", "Opus").
  std::vector<std::string> tracks;
};

class PathRegistry {
 public:
  // False when another session already publishes on the path.
  bool set_publisher(const std::string& path, const SessionInfo& publisher);
  void clear_publisher(const std::string& path, const std::string& session_id);
  void set_tracks(const std::string& path, std::vector<std::string> tracks);
  void add_reader(const std::string& path, const SessionInfo& reader);
  void remove_reader(const std::string& path, const std::string& session_id);
  void add_bytes(const std::string& path, const std::string& session_id, std::uint64_t received,
                 std::uint64_t sent);
  PathState snapshot(const std::string& path) const;
  // Every path that has had a publisher or reader since the start.
  std::vector<std::string> names() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, PathState> paths_;
};

// The control API's path object: name, confName, source, ready, readyTime, available,
// availableTime, online, onlineTime, tracks, bytesReceived, bytesSent, inboundBytes,
// outboundBytes, and readers sorted by type and id.
xelvo::Json path_status_json(const std::string& name, const std::string& conf_name,
                             const PathState& state);

}  // namespace standin
