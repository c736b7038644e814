#include "mediamtx/server_restart.hpp"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include "common/errors.hpp"
#include "core/notify.hpp"
#include "core/process_state.hpp"
#include "mediamtx/restart_backoff.hpp"
#include "mediamtx/supervision.hpp"

namespace xelvo {

namespace {

// A pending restart looks this often whether it was cancelled, so a stop or a quit during a
// minute-long back-off leaves nothing waiting for long.
constexpr std::chrono::milliseconds kCancelCheckInterval{200};

constexpr const char* kStoppedTitle = "MediaMTX stopped unexpectedly";

struct PendingRestart {
  std::shared_ptr<AppHandle> app;
  std::uint64_t generation;
  std::chrono::seconds delay;
};

// The one thread that starts restarted servers. It lives as long as the process: the kernel
// sends a child its parent-death signal when the thread that started it ends, so a thread
// per restart would take its server down with it.
class RestartThread {
 public:
  static RestartThread& instance() {
    static RestartThread* const thread = new RestartThread();
    return *thread;
  }

  void post(PendingRestart pending) {
    {
      std::lock_guard lock(mutex_);
      pending_ = std::move(pending);
    }
    posted_.notify_one();
  }

 private:
  RestartThread() {
    std::thread([this] { run(); }).detach();
  }

  [[noreturn]] void run() {
    for (;;) {
      PendingRestart pending = next();
      wait_then_restart(pending);
    }
  }

  PendingRestart next() {
    std::unique_lock lock(mutex_);
    posted_.wait(lock, [this] { return pending_.has_value(); });
    PendingRestart pending = std::move(*pending_);
    pending_.reset();
    return pending;
  }

  // A newer restart replaces a waiting one.
  bool superseded() {
    std::lock_guard lock(mutex_);
    return pending_.has_value();
  }

  bool still_wanted(ProcessState& state, std::uint64_t generation) {
    if (superseded()) return false;
    auto restart = state.restart->lock();
    return restart && restart->value()->generation == generation;
  }

  void wait_then_restart(const PendingRestart& pending) {
    AppHandle& app = *pending.app;
    ProcessState& state = app.process_state();
    const auto deadline = ServerRestart::Clock::now() + pending.delay;
    for (;;) {
      const auto now = ServerRestart::Clock::now();
      if (now >= deadline) break;
      std::this_thread::sleep_for(
          std::min<ServerRestart::Clock::duration>(kCancelCheckInterval, deadline - now));
      if (!still_wanted(state, pending.generation)) return;
    }
    std::optional<ServerSettings> settings;
    if (auto restart = state.restart->lock()) settings = restart->value()->last_settings;
    if (!settings) return;

    auto started = restart_server(app, state, *settings, pending.generation);
    if (started) return;
    // A start that fails counts as a run that died at once, so the back-off still grows.
    app.emit_log(started.error(), "error");
    {
      auto restart = state.restart->lock();
      if (!restart || restart->value()->generation != pending.generation) return;
      note_start(*restart->value(), ServerRestart::Clock::now());
    }
    restart_after_unexpected_exit(app);
  }

  std::mutex mutex_;
  std::condition_variable posted_;
  std::optional<PendingRestart> pending_;
};

}  // namespace

void restart_after_unexpected_exit(AppHandle& app) {
  ProcessState& state = app.process_state();
  std::optional<RestartStep> step;
  std::uint64_t generation = 0;
  {
    auto slot = state.restart->lock();
    if (!slot) return;
    ServerRestart& restart = *slot->value();
    if (restart.enabled && restart.last_settings) {
      step = next_restart_step(restart, ServerRestart::Clock::now());
      generation = restart.generation;
    } else {
      restart.last_settings.reset();
    }
  }
  if (!step) {
    notify(app, {NotificationKind::server_stopped, kStoppedTitle,
                 "It is not restarted. Start it again from the panel."});
    return;
  }
  const std::string delay = std::to_string(step->delay.count());
  // Before the notice, so that whoever sees the notice knows the desktop was told already.
  if (step->announce) {
    notify(app,
           {NotificationKind::server_stopped, kStoppedTitle, "Restarting it in " + delay + " s."});
  }
  app.emit_log("MediaMTX stopped unexpectedly; restarting in " + delay + " s.", "notice");
  try {
    RestartThread::instance().post({app.shared_from_this(), generation, step->delay});
  } catch (const std::system_error& error) {
    app.emit_log("Could not restart MediaMTX: " + os_error_text(error.code()), "error");
  }
}

void cancel_restart(ServerRestart& restart) {
  ++restart.generation;
  restart.last_settings.reset();
}

std::expected<void, std::string> set_restart_server(ProcessState& state, bool enabled) {
  auto slot = state.restart->lock();
  if (!slot) return std::unexpected(kProcessStateUnavailable);
  ServerRestart& restart = *slot->value();
  if (restart.enabled != enabled && !enabled) ++restart.generation;
  restart.enabled = enabled;
  return {};
}

}  // namespace xelvo
