#include "mediamtx/clip_export.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/errors.hpp"
#include "common/unique_fd.hpp"
#include "core/dispatcher.hpp"
#include "mediamtx/clip_download.hpp"
#include "settings/rules.hpp"
#include "storage/duration_memo.hpp"
#include "storage/recordings.hpp"
#include "storage/session_listing.hpp"

namespace xelvo {

namespace {

// Progress events at most this often: enough for a moving figure, few enough for the page.
constexpr auto kProgressInterval = std::chrono::milliseconds(250);
// The times the page sends are the player's, to the millisecond; an end this close past the
// session's measured end is its end.
constexpr double kEndToleranceSeconds = 0.001;

// The exports running now, by number, each with its cancel flag.
struct ClipExports {
  std::mutex mutex;
  std::uint64_t last_id = 0;
  std::map<std::uint64_t, std::shared_ptr<std::atomic<bool>>> running;
};

struct PlannedClip {
  ClipRequest request;
  std::filesystem::path target;
};

// The running server's playback port and recordings directory, or why there is none.
std::expected<std::pair<std::uint16_t, std::filesystem::path>, std::string> running_server(
    ProcessState& state) {
  {
    auto process = state.process->lock();
    if (!process) return std::unexpected(kProcessStateUnavailable);
    if (!process->value()) return std::unexpected(kStartServerToExport);
  }
  std::optional<ActiveSettings> active;
  {
    auto settings = state.settings_in_force->lock();
    if (!settings) return std::unexpected(kProcessStateUnavailable);
    active = settings->value();
  }
  if (!active) return std::unexpected(kStartServerToExport);
  auto port = parse_port("Playback", active->playbackPort);
  if (!port) return std::unexpected(std::move(port.error()));
  auto output = resolve_output_directory(active->outputDirectory);
  if (!output) return std::unexpected(std::move(output.error()));
  return std::pair{*port, recordings_directory_of(*output)};
}

std::expected<PlannedClip, std::string> plan_clip(ProcessState& state,
                                                  const std::string& authorization,
                                                  const std::string& name, double from, double to,
                                                  const std::string& target) {
  auto server = running_server(state);
  if (!server) return std::unexpected(std::move(server.error()));
  const std::filesystem::path target_path(target);
  if (!target_path.is_absolute() || !target_path.has_filename()) {
    return std::unexpected("Choose a file to export the clip to.");
  }
  DurationMemo memo;
  auto sessions = sessions_in(state, server->second, memo);
  if (!sessions) return std::unexpected(std::move(sessions.error()));
  auto session = session_named(*sessions, name);
  if (!session) return std::unexpected(std::move(session.error()));
  if (!std::isfinite(from) || !std::isfinite(to) || from < 0.0 ||
      to > session->seconds + kEndToleranceSeconds) {
    return std::unexpected("The clip must lie within the recording.");
  }
  if (to <= from) return std::unexpected("The clip must end after it starts.");
  const auto micros = [](double seconds) { return std::llround(seconds * 1e6); };
  PlannedClip planned;
  planned.request.port = server->first;
  planned.request.authorization = authorization;
  planned.request.start_us = session->start_us + micros(from);
  planned.request.duration_us = micros(to) - micros(from);
  planned.request.max_bytes = session->bytes + kClipHeadroomBytes;
  planned.target = target_path;
  return planned;
}

// The file the clip is written into: an unnamed file in the target's folder, so that a quit
// or a crash in the middle leaves nothing behind; where the file system has no unnamed files
// (O_TMPFILE), a hidden one named after the target, removed on every failure. Private either
// way, as the recordings are.
struct ClipFile {
  UniqueFd fd;
  std::filesystem::path name;  // empty while unnamed
};

std::expected<ClipFile, std::string> clip_file_beside(const std::filesystem::path& target) {
  const std::filesystem::path folder = target.parent_path();
  ClipFile file{UniqueFd(::open(folder.c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600)), {}};
  if (!file.fd && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string pattern = (folder / ("." + target.filename().string() + ".part-XXXXXX")).string();
    file.fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    file.name = pattern;
  }
  if (!file.fd) {
    return std::unexpected("Could not create a file in " + display_path(folder) + ": " +
                           last_os_error());
  }
  return file;
}

// Gives an unnamed clip file a hidden name beside the target, for the rename onto it (a link
// cannot replace an existing file).
std::expected<void, std::string> name_clip_file(ClipFile& file, const std::filesystem::path& target,
                                                std::uint64_t id) {
  if (!file.name.empty()) return {};
  const std::string descriptor = "/proc/self/fd/" + std::to_string(file.fd.get());
  const std::filesystem::path name =
      target.parent_path() / ("." + target.filename().string() + ".part-" +
                              std::to_string(::getpid()) + "-" + std::to_string(id));
  // A name left by an earlier process that had our process id is stale.
  ::unlink(name.c_str());
  if (::linkat(AT_FDCWD, descriptor.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return std::unexpected("Could not save the clip as " + display_path(target) + ": " +
                           last_os_error());
  }
  file.name = name;
  return {};
}

// Downloads into the clip file and moves it onto the target once whole and on disk.
std::expected<std::uint64_t, std::string> write_clip(AppHandle& app, const PlannedClip& clip,
                                                     std::uint64_t id,
                                                     const std::atomic<bool>& cancelled) {
  auto file = clip_file_beside(clip.target);
  if (!file) return std::unexpected(std::move(file.error()));
  std::uint64_t written = 0;
  // The first piece is reported at once, so the page shows that the clip is coming.
  std::chrono::steady_clock::time_point last_report{};
  auto downloaded =
      download_clip(app.process_state(), clip.request, file->fd.get(), cancelled,
                    [&](std::uint64_t bytes, std::optional<std::uint64_t> total) {
                      written = bytes;
                      const auto now = std::chrono::steady_clock::now();
                      if (now - last_report < kProgressInterval) return;
                      last_report = now;
                      app.emit_clip_export({{"id", id},
                                            {"state", "running"},
                                            {"bytes", bytes},
                                            {"total", total ? Json(*total) : Json(nullptr)}});
                    });
  if (downloaded && ::fsync(file->fd.get()) != 0) {
    downloaded = std::unexpected("Could not write the clip: " + last_os_error());
  }
  if (downloaded) downloaded = name_clip_file(*file, clip.target, id);
  if (downloaded && ::close(file->fd.release()) != 0) {
    downloaded = std::unexpected("Could not write the clip: " + last_os_error());
  }
  if (downloaded && ::rename(file->name.c_str(), clip.target.c_str()) != 0) {
    downloaded = std::unexpected("Could not save the clip as " + display_path(clip.target) + ": " +
                                 last_os_error());
  }
  if (!downloaded) {
    if (!file->name.empty()) ::unlink(file->name.c_str());
    return std::unexpected(std::move(downloaded.error()));
  }
  return written;
}

CommandResult start_export(CommandContext& context, const std::shared_ptr<ClipExports>& exports,
                           const std::string& authorization, const std::string& name, double from,
                           double to, const std::string& target) {
  auto planned = plan_clip(context.state, authorization, name, from, to, target);
  if (!planned) return std::unexpected(std::move(planned.error()));
  const std::string file = display_path(planned->target);
  auto cancelled = std::make_shared<std::atomic<bool>>(false);
  std::uint64_t id = 0;
  {
    std::lock_guard lock(exports->mutex);
    id = ++exports->last_id;
    exports->running[id] = cancelled;
  }
  std::thread([app = context.app.shared_from_this(), exports, clip = std::move(*planned), id,
               cancelled, file] {
    auto written = write_clip(*app, clip, id, *cancelled);
    {
      std::lock_guard lock(exports->mutex);
      exports->running.erase(id);
    }
    if (written) {
      app->emit_clip_export({{"id", id}, {"state", "done"}, {"bytes", *written}, {"file", file}});
    } else if (cancelled->load()) {
      app->emit_clip_export({{"id", id}, {"state", "cancelled"}});
    } else {
      app->emit_clip_export({{"id", id}, {"state", "failed"}, {"error", written.error()}});
    }
  }).detach();
  return Json{{"id", id}, {"file", file}};
}

CommandResult cancel_export(const std::shared_ptr<ClipExports>& exports, double id) {
  std::lock_guard lock(exports->mutex);
  const auto found = exports->running.find(static_cast<std::uint64_t>(id));
  if (found != exports->running.end()) found->second->store(true);
  return Json(nullptr);
}

}  // namespace

void register_clip_export_commands(Dispatcher& dispatcher) {
  auto exports = std::make_shared<ClipExports>();
  dispatcher.add(
      "export_clip",
      [exports](CommandContext& context, const std::string& authorization, const std::string& name,
                double from, double to, const std::string& target) {
        return start_export(context, exports, authorization, name, from, to, target);
      },
      arg<std::string>("authorization"), arg<std::string>("name"), arg<double>("from"),
      arg<double>("to"), arg<std::string>("target"));
  dispatcher.add(
      "cancel_clip_export",
      [exports](CommandContext&, double id) { return cancel_export(exports, id); },
      arg<double>("id"));
}

}  // namespace xelvo
