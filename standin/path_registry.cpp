#include "standin/path_registry.hpp"

#include <algorithm>
#include <cstdio>
#include <ctime>

namespace standin {

bool PathRegistry::set_publisher(const std::string& path, const SessionInfo& publisher) {
  std::lock_guard lock(mutex_);
  auto& state = paths_[path];
  if (state.publisher) return false;
  state.publisher = publisher;
  state.tracks.clear();
  return true;
}

void PathRegistry::clear_publisher(const std::string& path, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(path);
  if (found == paths_.end() || !found->second.publisher) return;
  if (found->second.publisher->id != session_id) return;
  found->second.publisher.reset();
  found->second.tracks.clear();
}

void PathRegistry::set_tracks(const std::string& path, std::vector<std::string> tracks) {
  std::lock_guard lock(mutex_);
  paths_[path].tracks = std::move(tracks);
}

void PathRegistry::add_reader(const std::string& path, const SessionInfo& reader) {
  std::lock_guard lock(mutex_);
  paths_[path].readers.push_back(reader);
}

void PathRegistry::remove_reader(const std::string& path, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(path);
  if (found == paths_.end()) return;
  std::erase_if(found->second.readers,
                [&](const SessionInfo& reader) { return reader.id == session_id; });
}

void PathRegistry::add_bytes(const std::string& path, const std::string& session_id,
                             std::uint64_t received, std::uint64_t sent) {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(path);
  if (found == paths_.end()) return;
  auto& state = found->second;
  if (state.publisher && state.publisher->id == session_id) {
    state.publisher->bytes_received += received;
    state.publisher->bytes_sent += sent;
  }
  for (auto& reader : state.readers) {
    if (reader.id == session_id) {
      reader.bytes_received += received;
      reader.bytes_sent += sent;
    }
  }
}

PathState PathRegistry::snapshot(const std::string& path) const {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(path);
  return found == paths_.end() ? PathState{} : found->second;
}

std::string format_rfc3339(std::chrono::system_clock::time_point time) {
  const auto micros =
      std::chrono::duration_cast<std::chrono::microseconds>(time.time_since_epoch()).count();
  std::time_t seconds = static_cast<std::time_t>(micros / 1000000);
  long fraction = static_cast<long>(micros % 1000000);
  if (fraction < 0) {
    fraction += 1000000;
    --seconds;
  }
  std::tm local{};
  localtime_r(&seconds, &local);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &local);
  char text[64];
  const long offset_minutes = local.tm_gmtoff / 60;
  if (offset_minutes == 0) {
    std::snprintf(text, sizeof text, "%s.%06ldZ", stamp, fraction);
  } else {
    const long magnitude = offset_minutes < 0 ? -offset_minutes : offset_minutes;
    std::snprintf(text, sizeof text, "%s.%06ld%c%02ld:%02ld", stamp, fraction,
                  offset_minutes < 0 ? '-' : '+', magnitude / 60, magnitude % 60);
  }
  return text;
}

xelvo::Json path_status_json(const std::string& name, const std::string& conf_name,
                             const PathState& state) {
  auto session_json = [](const SessionInfo& session) {
    return xelvo::Json{{"type", session.type}, {"id", session.id}};
  };
  xelvo::Json readers = xelvo::Json::array();
  std::uint64_t bytes_sent = 0;
  for (const auto& reader : state.readers) {
    readers.push_back(session_json(reader));
    bytes_sent += reader.bytes_sent;
  }
  const bool online = state.publisher.has_value();
  xelvo::Json path;
  path["name"] = name;
  path["confName"] = conf_name;
  path["source"] = online ? session_json(*state.publisher) : xelvo::Json(nullptr);
  path["ready"] = online;
  path["readyTime"] = online ? xelvo::Json(format_rfc3339(state.publisher->created)) : nullptr;
  path["tracks"] = state.tracks;
  path["bytesReceived"] = online ? state.publisher->bytes_received : 0;
  path["bytesSent"] = bytes_sent;
  path["readers"] = readers;
  path["online"] = online;
  return path;
}

}  // namespace standin
