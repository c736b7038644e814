#include "storage/commands.hpp"

#include <cmath>
#include <memory>
#include <optional>

#include "core/dispatcher.hpp"
#include "settings/validation.hpp"
#include "storage/disk_space.hpp"
#include "storage/duration_memo.hpp"
#include "storage/recordings.hpp"
#include "storage/retention.hpp"
#include "storage/storage_manager.hpp"

namespace xelvo {

namespace {

// The tray line shows the bytes of the same listing as the answer rather than scanning again.
CommandResult storage_status(CommandContext& context, const StorageSettings& settings,
                             DurationMemo& memo) {
  auto validated = validate_storage_settings(settings);
  if (!validated) return std::unexpected(std::move(validated.error()));
  const std::filesystem::path directory = recordings_directory_of(validated->output_directory);
  auto measured = measure_recordings(directory, memo);
  if (!measured) return std::unexpected(std::move(measured.error()));
  auto disk = disk_space(directory);
  if (!disk) return std::unexpected(std::move(disk.error()));
  set_storage_line(context.app, measured->used_bytes, validated->limit_bytes);

  Json status = Json::object();
  status["usedBytes"] = measured->used_bytes;
  status["limitBytes"] = validated->limit_bytes;
  status["recordedSeconds"] =
      std::isfinite(measured->recorded_seconds) ? Json(measured->recorded_seconds) : Json(nullptr);
  status["freeBytes"] = disk->free_bytes;
  status["diskBytes"] = disk->disk_bytes;
  return status;
}

CommandResult update_storage_manager(CommandContext& context, const StorageSettings& settings) {
  bool server_running = false;
  {
    auto process = context.state.process->lock();
    if (!process) return std::unexpected(kProcessStateUnavailable);
    server_running = process->value().has_value();
  }
  if (!server_running) return Json(nullptr);

  StorageManager::stop(context.state);
  auto manager = StorageManager::start(context.app, settings);
  if (!manager) return std::unexpected(std::move(manager.error()));

  auto slot = context.state.storage_manager->lock();
  // A broken slot drops the new handle here, which ends its worker after its first pass.
  if (!slot) return std::unexpected(kProcessStateUnavailable);
  // Assigning drops a handle that another caller stored meanwhile; its worker then ends.
  slot->value() = std::move(*manager);
  return Json(nullptr);
}

}  // namespace

std::shared_ptr<const DurationMemo> register_storage_commands(Dispatcher& dispatcher) {
  // One memo for the command table's life; the worker thread that answers storage_status
  // and any other caller may share it.
  auto memo = std::make_shared<DurationMemo>();
  dispatcher.add(
      "storage_status",
      [memo](CommandContext& context, const StorageSettings& settings) {
        return storage_status(context, settings, *memo);
      },
      arg<StorageSettings>("settings"));
  dispatcher.add("update_storage_manager", update_storage_manager,
                 arg<StorageSettings>("settings"));
  return memo;
}

}  // namespace xelvo
