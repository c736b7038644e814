/*
 * Starts, watches, reports on and stops the one MediaMTX child held in the process slot. Starts
 * and restarts both go through launch: launch_locked fills the slots under the process lock, then
 * detached threads read the output, poll for the exit and watch for live video. An exit is handled
 * by whichever empties the process slot first: the watcher, a status query or a stop. The process
 * slot is locked before the restart, settings, path and storage slots, and is released before
 * restart_after_unexpected_exit, which can lead to a new launch.
 */
#include "mediamtx/supervision.hpp"

#include <unistd.h>

#include <chrono>
#include <system_error>
#include <thread>
#include <utility>

#include "common/errors.hpp"
#include "core/app_handle.hpp"
#include "mediamtx/child_process.hpp"
#include "mediamtx/config_folder.hpp"
#include "mediamtx/configuration.hpp"
#include "mediamtx/live_video_watch.hpp"
#include "mediamtx/output_forwarding.hpp"
#include "mediamtx/resource_lookup.hpp"
#include "mediamtx/restart_backoff.hpp"
#include "mediamtx/server_restart.hpp"
#include "settings/validation.hpp"
#include "storage/storage_manager.hpp"

namespace xelvo {

namespace {

// Exit detection polls; an exit is reported at most about this late.
constexpr std::chrono::milliseconds kWatchInterval{500};
// How long an exit report waits for the child's last output lines.
constexpr std::chrono::milliseconds kOutputDrainLimit{1000};

// Takes the manager out of its slot and signals its worker; a broken slot is skipped.
void stop_storage_manager(Slot<StorageManager>& slot) {
  auto manager = slot.lock();
  if (!manager) return;
  if (std::optional<StorageManager> taken = manager->take()) taken->signal_stop();
}

// Each stop or user start raises the generation, so a restart holding an older number knows it was
// overtaken. A broken slot counts as cancelled.
bool still_restarting(ProcessState& state, std::uint64_t generation) {
  auto restart = state.restart->lock();
  return restart && restart->value()->generation == generation;
}

// What the locked part of start_server hands to the unlocked part.
struct Launched {
  pid_t pid;
  UniqueFd stdout_pipe;
  UniqueFd stderr_pipe;
  std::filesystem::path config_path;
};

// Hands back the configuration's path and puts the program's path in `program`. The template,
// program and settings are all checked before any configuration file is removed or written, so a
// refused start leaves the files as they were.
std::expected<std::filesystem::path, std::string> write_configuration(
    AppHandle& app, const ServerSettings& settings, std::filesystem::path& program) {
  auto template_path = locate_resource(app, "mediamtx.yml");
  if (!template_path) return std::unexpected(template_path.error());
  auto program_path = locate_resource(app, "mediamtx");
  if (!program_path) return std::unexpected(program_path.error());
  program = std::move(*program_path);
  auto template_text = read_mediamtx_template(*template_path);
  if (!template_text) return std::unexpected(template_text.error());
  auto validated = validate_server_settings(settings);
  if (!validated) return std::unexpected(validated.error());
  auto config =
      build_mediamtx_config(*template_text, *validated, settings.webAuth, settings.extensionAuth);
  if (!config) return std::unexpected(config.error());
  remove_stale_mediamtx_configs();
  auto path = mediamtx_config_path();
  if (!path) return std::unexpected(path.error());
  if (auto written = write_mediamtx_config(*path, *config); !written) {
    return std::unexpected(written.error());
  }
  return path;
}

// A user's start begins a fresh back-off and remembers its settings for restarts; a restart
// only times its run. False: the restart was cancelled meanwhile.
bool note_launch(ProcessState& state, const ServerSettings& settings,
                 std::optional<std::uint64_t> restart_generation) {
  auto slot = state.restart->lock();
  if (!slot) return !restart_generation;
  ServerRestart& restart = *slot->value();
  const auto now = ServerRestart::Clock::now();
  if (restart_generation) {
    if (restart.generation != *restart_generation) return false;
    note_start(restart, now);
    return true;
  }
  // Makes a restart still waiting out its delay give up, since this start takes its place.
  ++restart.generation;
  restart.last_settings = settings;
  note_user_start(restart, now);
  return true;
}

// Steps under the process slot lock. Once the child is recorded, a failure returns at
// once: MediaMTX keeps running, its pipes close unread, and stop_server ends it. Nothing
// (no value) when a restart finds itself cancelled.
std::expected<std::optional<Launched>, std::string> launch_locked(
    AppHandle& app, ProcessState& state, const ServerSettings& settings,
    std::optional<std::uint64_t> restart_generation) {
  auto process = state.process->lock();
  if (!process) return std::unexpected(kProcessStateUnavailable);
  std::optional<ChildRecord>& child = process->value();
  // Comes before the check for a running child: if the user started the server during the
  // back-off, the overdue restart ends quietly instead of failing with "already running".
  if (restart_generation && !still_restarting(state, *restart_generation)) return std::nullopt;
  if (child) return std::unexpected("MediaMTX is already running");

  std::filesystem::path program;
  auto config_path = write_configuration(app, settings, program);
  if (!config_path) return std::unexpected(config_path.error());

  auto spawned = spawn_child(program, *config_path);
  if (!spawned) {
    // No child was recorded, so no later stop or watcher would delete this file.
    remove_mediamtx_config(*config_path);
    return std::unexpected("Could not start MediaMTX: " + spawned.error());
  }
  const pid_t pid = spawned->record.pid;
  child.emplace(std::move(spawned->record));
  // Reached only after a successful spawn: a user's start that fails earlier leaves the remembered
  // settings and a pending restart untouched.
  note_launch(state, settings, restart_generation);

  {
    auto active = state.settings_in_force->lock();
    if (!active) return std::unexpected(kProcessStateUnavailable);
    active->value() = active_settings_of(settings);
  }
  {
    auto path = state.configuration_path.lock();
    if (!path) return std::unexpected(kProcessStateUnavailable);
    // stop_server deletes the file by this entry; the watcher carries its own copy of the path.
    path->value() = *config_path;
  }
  auto manager = StorageManager::start(app, storage_settings_of(settings));
  if (!manager) return std::unexpected(manager.error());
  {
    auto slot = state.storage_manager->lock();
    if (!slot) return std::unexpected(kProcessStateUnavailable);
    // An earlier run's manager can still be here, because status_locked clears an ended child
    // without touching this slot. It is signalled before the new one replaces it.
    if (std::optional<StorageManager> previous = slot->take()) previous->signal_stop();
    slot->value() = std::move(*manager);
  }
  return Launched{pid, std::move(spawned->stdout_pipe), std::move(spawned->stderr_pipe),
                  std::move(*config_path)};
}

// A thread that cannot be created is reported; the server keeps running.
template <class Body>
bool start_detached(AppHandle& app, std::string_view failure_prefix, Body body) {
  // The std::thread constructor throws std::system_error when the system refuses a thread; the
  // body never runs then, and what it captured is destroyed.
  try {
    std::thread(std::move(body)).detach();
    return true;
  } catch (const std::system_error& error) {
    app.emit_log(std::string(failure_prefix) + os_error_text(error.code()), "error");
    return false;
  }
}

// The detached thread keeps `kind` as a view, so the caller must pass text that outlives it, as
// the string literals in launch do.
void start_reader(AppHandle& app, const std::shared_ptr<AppHandle>& handle,
                  const std::shared_ptr<OutputDrain>& drain, UniqueFd pipe, std::string_view kind) {
  const bool started = start_detached(app, "Could not read MediaMTX output: ",
                                      [handle, drain, pipe = std::move(pipe), kind]() mutable {
                                        forward_output(handle, std::move(pipe), kind);
                                        drain->reader_done();
                                      });
  // A reader that never ran is counted off here; otherwise the exit report would wait out its full
  // limit for it.
  if (!started) drain->reader_done();
}

std::expected<void, std::string> launch(AppHandle& app, ProcessState& state,
                                        const ServerSettings& settings,
                                        std::optional<std::uint64_t> restart_generation) {
  auto launched_or_cancelled = launch_locked(app, state, settings, restart_generation);
  if (!launched_or_cancelled) return std::unexpected(launched_or_cancelled.error());
  // A cancelled restart counts as success, so the restart thread neither logs an error nor
  // schedules another attempt.
  if (!*launched_or_cancelled) return {};
  std::optional<Launched>& launched = *launched_or_cancelled;

  // Each detached thread holds this shared handle, which keeps the application object alive for as
  // long as the thread runs.
  std::shared_ptr<AppHandle> handle = app.shared_from_this();
  // The count must match the number of start_reader calls below, as each one counts off exactly
  // once, whether or not its thread starts.
  auto drain = std::make_shared<OutputDrain>(2);
  start_reader(app, handle, drain, std::move(launched->stdout_pipe), "notice");
  start_reader(app, handle, drain, std::move(launched->stderr_pipe), "error");
  app.emit_log("MediaMTX process started.", "notice");
  app.emit_state(true);
  // Shared pointers rather than a reference to `state`, so the watcher can outlast this call
  // without depending on the caller's object.
  WatchedSlots slots{state.process, state.settings_in_force, state.storage_manager};
  start_detached(app, "Could not monitor MediaMTX: ",
                 [handle, slots, drain, pid = launched->pid, path = launched->config_path] {
                   watch_child(handle, slots, drain, pid, path);
                 });
  start_detached(app, "Could not watch for live video: ", [handle, pid = launched->pid] {
    watch_live_video(handle, pid);
  });
  return {};
}

Json status_locked(ProcessState& state, bool& ended) {
  const Json stopped = {{"running", false}, {"settings", nullptr}};
  auto process = state.process->lock();
  if (!process) return stopped;
  std::optional<ChildRecord>& child = process->value();
  if (!child) return stopped;

  auto exited = poll_child_exit(*child);
  // A failed poll is answered as stopped, but the record stays, so stop_server can still end the
  // child.
  if (!exited) return stopped;
  if (*exited) {
    // With the slot emptied, the watcher's next look returns `done`, so the same exit is not
    // restarted twice. `ended` passes the duty to restart on to server_status.
    child.reset();
    if (auto active = state.settings_in_force->lock()) active->value().reset();
    ended = true;
    return stopped;
  }
  auto active = state.settings_in_force->lock();
  if (!active || !active->value()) return {{"running", true}, {"settings", nullptr}};
  return {{"running", true}, {"settings", to_json(*active->value())}};
}

// `running` means look again, `ended` means this look reaped the child and a restart is due, and
// `done` ends the watcher without a restart.
enum class Watch { running, ended, done };

// One look of the watcher, under the process slot. A slot that is empty or holds a newer
// child means this one was stopped.
Watch check_child(AppHandle& app, WatchedSlots& slots, OutputDrain& drain, pid_t pid,
                  const std::filesystem::path& config_path) {
  auto process = slots.process->lock();
  if (!process) return Watch::done;
  std::optional<ChildRecord>& child = process->value();
  // After a quick stop and start the slot holds a child with another pid, which has a watcher of
  // its own.
  if (!child || child->pid != pid) return Watch::done;

  auto exited = poll_child_exit(*child);
  if (!exited) {
    app.emit_log("Could not monitor MediaMTX: " + exited.error(), "error");
    return Watch::done;
  }
  // Two layers: the outer one holds a poll error, the inner one stays empty while the child runs
  // and holds the wait status once it has ended.
  if (!*exited) return Watch::running;

  const int status = **exited;
  child.reset();
  if (auto active = slots.settings_in_force->lock()) active->value().reset();
  stop_storage_manager(*slots.storage_manager);
  remove_mediamtx_config(config_path);
  // The process slot stays locked during this wait, so a start, stop or status query arriving now
  // can be held up for as long as the drain limit.
  drain.wait_for(kOutputDrainLimit);
  app.emit_log("MediaMTX exited with status " + describe_wait_status(status) + ".", "error");
  app.emit_state(false);
  return Watch::ended;
}

}  // namespace

std::expected<void, std::string> start_server(AppHandle& app, ProcessState& state,
                                              const ServerSettings& settings) {
  // No generation marks a start by the user, which renews the back-off and replaces the remembered
  // settings.
  return launch(app, state, settings, std::nullopt);
}

std::expected<void, std::string> restart_server(AppHandle& app, ProcessState& state,
                                                const ServerSettings& settings,
                                                std::uint64_t generation) {
  return launch(app, state, settings, generation);
}

std::expected<void, std::string> stop_server(AppHandle& app, ProcessState& state) {
  auto process = state.process->lock();
  if (!process) return std::unexpected(kProcessStateUnavailable);
  // Done with the process slot held, the same lock under which launch_locked compares generations.
  // A restart has therefore either recorded its child already, which is taken below, or sees the
  // new number and gives up.
  if (auto restart = state.restart->lock()) cancel_restart(*restart->value());
  // Emptying the slot also tells the watcher that this end was asked for: it finds no child and
  // leaves without an exit line or a restart.
  std::optional<ChildRecord> child = process->take();
  stop_storage_manager(*state.storage_manager);
  if (!child) return {};

  // A record that already has its wait status gets no signal, since the pid of a reaped process
  // may belong to another one.
  if (!child->wait_status) {
    if (auto killed = kill_child(*child); !killed) {
      return std::unexpected("Could not stop MediaMTX: " + killed.error());
    }
  }
  // Reaping comes before the file is deleted and the state is sent, so "stopped" is reported only
  // once the process is gone.
  wait_for_child(*child);
  {
    auto active = state.settings_in_force->lock();
    if (!active) return std::unexpected(kProcessStateUnavailable);
    active->value().reset();
  }
  {
    auto path = state.configuration_path.lock();
    if (!path) return std::unexpected(kProcessStateUnavailable);
    if (std::optional<std::filesystem::path> taken = path->take()) remove_mediamtx_config(*taken);
  }
  app.emit_log("MediaMTX process stopped.", "notice");
  app.emit_state(false);
  return {};
}

Json server_status(AppHandle& app, ProcessState& state) {
  bool ended = false;
  Json status = status_locked(state, ended);
  // Outside the process slot: a restart takes that slot itself.
  if (ended) restart_after_unexpected_exit(app);
  return status;
}

void watch_child(const std::shared_ptr<AppHandle>& app, WatchedSlots slots,
                 const std::shared_ptr<OutputDrain>& drain, pid_t pid,
                 std::filesystem::path config_path) {
  for (;;) {
    // Sleeping first puts the first look one interval after the launch, so a child that dies at
    // once is still noticed about half a second later.
    std::this_thread::sleep_for(kWatchInterval);
    switch (check_child(*app, slots, *drain, pid, config_path)) {
      case Watch::running:
        continue;
      case Watch::ended:
        restart_after_unexpected_exit(*app);
        return;
      case Watch::done:
        return;
    }
  }
}

}  // namespace xelvo
