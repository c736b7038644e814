#include "storage/storage_manager.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <thread>

#include "app/core/app_handle.hpp"
#include "app/core/process_state.hpp"
#include "settings/validation.hpp"
#include "storage/recordings.hpp"
#include "storage/retention.hpp"

namespace xelvo {

namespace {

constexpr std::chrono::milliseconds kPassInterval = std::chrono::seconds(10);

// One pass: enforce the limit, report what happened, refresh the tray line.
void run_retention_pass(AppHandle& app, const std::filesystem::path& directory,
                        std::uint64_t limit_bytes) {
  auto removed = enforce_storage_limit(directory, limit_bytes);
  if (!removed) {
    app.emit_log(removed.error(), "error");
  } else if (removed->count > 0) {
    app.emit_log("Removed " + std::to_string(removed->count) + " old recording chunk(s) (" +
                     std::to_string(removed->bytes) + " bytes) to stay within the storage limit.",
                 "notice");
  }
  refresh_storage_label(app, directory, limit_bytes);
}

// The first pass runs at once; a pass's own time is not taken off the wait that follows.
void run_storage_worker(std::shared_ptr<AppHandle> app, std::shared_ptr<StopChannel> channel,
                        std::filesystem::path directory, std::uint64_t limit_bytes) {
  while (true) {
    run_retention_pass(*app, directory, limit_bytes);
    if (channel->receive_for(kPassInterval) != StopChannel::Wake::kTimeout) return;
  }
}

}  // namespace

std::expected<StorageManager, std::string> StorageManager::start(AppHandle& app,
                                                                 const StorageSettings& settings) {
  auto validated = validate_storage_settings(settings);
  if (!validated) return std::unexpected(std::move(validated.error()));
  auto channel = std::make_shared<StopChannel>();
  std::thread(run_storage_worker, app.shared_from_this(), channel,
              recordings_directory_of(validated->output_directory), validated->limit_bytes)
      .detach();
  return StorageManager(std::move(channel));
}

void StorageManager::stop(ProcessState& state) {
  auto slot = state.storage_manager->lock();
  if (!slot) return;
  std::optional<StorageManager> handle = slot->take();
  if (handle) handle->signal_stop();
}

}  // namespace xelvo
