/*
 * Keeps a mutex-guarded map from path name to its publisher, readers and track names, and turns
 * one path's state into JSON. Sessions are added and removed by id, and byte counts are added to
 * whichever entries carry that id. Entries are created on first use and stay when their sessions
 * leave. Readers of the state get copies, so path_status_json works on a PathState without the
 * lock. The mutex is not recursive, so no method here may call another while holding it.
 */
#include "standin/path_registry.hpp"

#include <algorithm>
#include <tuple>

#include "standin/record_path.hpp"

namespace standin {

bool PathRegistry::set_publisher(const std::string& path, const SessionInfo& publisher) {
  std::lock_guard lock(mutex_);
  auto& state = paths_[path];
  // The first publisher keeps the path; a second gets false and changes nothing, even with the
  // same id.
  if (state.publisher) return false;
  state.publisher = publisher;
  // Tracks left from before must not show under the new publisher, so set_tracks has to come after
  // this call.
  state.tracks.clear();
  return true;
}

void PathRegistry::clear_publisher(const std::string& path, const std::string& session_id) {
  std::lock_guard lock(mutex_);
  auto found = paths_.find(path);
  if (found == paths_.end() || !found->second.publisher) return;
  // A session that ends late, or was refused, must not remove the publisher that holds the path
  // now.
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
  // No early return after a match: an id that both publishes and reads here is counted in both
  // entries.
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
  // The copy is made before the lock is released; an unknown path gives an empty state and no new
  // entry.
  return found == paths_.end() ? PathState{} : found->second;
}

std::vector<std::string> PathRegistry::names() const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> names;
  for (const auto& [name, state] : paths_) names.push_back(name);
  return names;
}

xelvo::Json path_status_json(const std::string& name, const std::string& conf_name,
                             const PathState& state) {
  auto session_json = [](const SessionInfo& session) {
    return xelvo::Json{{"type", session.type}, {"id", session.id}};
  };
  // In a stable order, whatever order the readers came in.
  std::vector<const SessionInfo*> sorted;
  for (const auto& reader : state.readers) sorted.push_back(&reader);
  // Sorts pointers into `state`, which leaves the caller's readers in their order and copies no
  // session.
  std::ranges::sort(sorted, [](const SessionInfo* a, const SessionInfo* b) {
    return std::tie(a->type, a->id) < std::tie(b->type, b->id);
  });
  xelvo::Json readers = xelvo::Json::array();
  std::uint64_t bytes_sent = 0;
  for (const SessionInfo* reader : sorted) {
    readers.push_back(session_json(*reader));
    bytes_sent += reader->bytes_sent;
  }
  const bool online = state.publisher.has_value();
  const xelvo::Json since =
      online ? xelvo::Json(format_rfc3339(state.publisher->created)) : xelvo::Json(nullptr);
  // Received bytes come from the publisher alone and sent bytes from the readers alone: two
  // readers at 100 and 50 give bytesSent 150.
  const std::uint64_t bytes_received = online ? state.publisher->bytes_received : 0;
  // A publisher makes the path available and online at once; the older names of the same
  // facts stay for older clients.
  xelvo::Json path;
  path["name"] = name;
  path["confName"] = conf_name;
  path["source"] = online ? session_json(*state.publisher) : xelvo::Json(nullptr);
  path["ready"] = online;
  path["readyTime"] = since;
  path["available"] = online;
  path["availableTime"] = since;
  path["online"] = online;
  path["onlineTime"] = since;
  path["tracks"] = state.tracks;
  path["bytesReceived"] = bytes_received;
  path["bytesSent"] = bytes_sent;
  path["inboundBytes"] = bytes_received;
  path["outboundBytes"] = bytes_sent;
  path["readers"] = readers;
  return path;
}

}  // namespace standin
