#include "storage/storage_manager.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <thread>

#include "common/errors.hpp"
#include "core/app_handle.hpp"
#include "core/notify.hpp"
#include "core/process_state.hpp"
#include "settings/validation.hpp"
#include "storage/open_for_writing.hpp"
#include "storage/recordings.hpp"
#include "storage/retention.hpp"

namespace xelvo {

namespace {

constexpr std::chrono::milliseconds kPassInterval = std::chrono::seconds(10);

// What a worker remembers from one pass to the next.
struct WorkerMemory {
  // The segment the last "kept while recording" notice was about: said once per segment,
  // not every 10 seconds for as long as it is written.
  std::optional<std::filesystem::path> noticed_segment;
};

void log_removal(AppHandle& app, const RemovedRecordings& removed, std::string_view why) {
  if (removed.count == 0) return;
  app.emit_log("Removed " + std::to_string(removed.count) + " old recording chunk(s) (" +
                   std::to_string(removed.bytes) + " bytes) " + std::string(why),
               "notice");
}

// One pass: enforce the limit, report what happened, refresh the tray line.
void run_retention_pass(AppHandle& app, const std::filesystem::path& directory,
                        std::uint64_t limit_bytes, WorkerMemory& memory) {
  auto result =
      enforce_storage_limit(directory, limit_bytes, media_server_pid(app.process_state()));
  if (!result) {
    app.emit_log(result.error(), "error");
    notify(app, {NotificationKind::storage_error, "Recording storage error", result.error()});
  } else {
    log_removal(app, result->to_fit_limit, "to stay within the storage limit.");
    if (result->kept_while_recording && result->kept_while_recording != memory.noticed_segment) {
      app.emit_log(
          "Storage limit reached while recording; the current recording is kept until it ends.",
          "notice");
      memory.noticed_segment = result->kept_while_recording;
    }
    log_removal(app, result->for_disk_reserve, "because the disk is nearly full.");
    if (result->for_disk_reserve.count > 0) {
      notify(app, {NotificationKind::recordings_removed, "Recordings removed",
                   "Removed " + std::to_string(result->for_disk_reserve.count) +
                       " old recording chunk(s) because the disk is nearly full."});
    }
  }
  refresh_storage_label(app, directory, limit_bytes);
}

// The first pass runs at once; a pass's own time is not taken off the wait that follows.
void run_storage_worker(AppHandle& app, const StorageWorkerRuntime::Wait& wait,
                        StopChannel& channel, const std::filesystem::path& directory,
                        std::uint64_t limit_bytes) {
  WorkerMemory memory;
  while (true) {
    run_retention_pass(app, directory, limit_bytes, memory);
    if (wait(channel, kPassInterval) != StopChannel::Wake::kTimeout) return;
  }
}

}  // namespace

StorageWorkerRuntime StorageWorkerRuntime::system() {
  return StorageWorkerRuntime{
      [](std::function<void()> body) { std::thread(std::move(body)).detach(); },
      [](StopChannel& channel, std::chrono::milliseconds timeout) {
        return channel.receive_for(timeout);
      }};
}

std::expected<StorageManager, std::string> StorageManager::start(AppHandle& app,
                                                                 const StorageSettings& settings) {
  return start(app, settings, StorageWorkerRuntime::system());
}

std::expected<StorageManager, std::string> StorageManager::start(
    AppHandle& app, const StorageSettings& settings, const StorageWorkerRuntime& runtime) {
  auto validated = validate_storage_settings(settings);
  if (!validated) return std::unexpected(std::move(validated.error()));
  if (auto private_folder = check_output_directory_is_private(validated->output_directory);
      !private_folder) {
    return std::unexpected(std::move(private_folder.error()));
  }
  auto channel = std::make_shared<StopChannel>();
  auto worker = [app = app.shared_from_this(), wait = runtime.wait, channel,
                 directory = recordings_directory_of(validated->output_directory),
                 limit_bytes = validated->limit_bytes] {
    run_storage_worker(*app, wait, *channel, directory, limit_bytes);
  };
  // Out of threads (EAGAIN) is a condition of the moment, not a programming error: the
  // caller holds the process slot, which an escaping exception would break for good.
  try {
    runtime.start_thread(std::move(worker));
  } catch (const std::system_error& error) {
    return std::unexpected("Could not start the storage manager: " + os_error_text(error.code()));
  }
  return StorageManager(std::move(channel));
}

void StorageManager::stop(ProcessState& state) {
  auto slot = state.storage_manager->lock();
  if (!slot) return;
  std::optional<StorageManager> handle = slot->take();
  if (handle) handle->signal_stop();
}

}  // namespace xelvo
