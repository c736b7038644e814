/*
 * Binds the page's command names to the functions that start, stop, configure and query the media
 * server. The handlers capture nothing and reach the application and its shared state through the
 * context given with each call. They only adapt results: a value becomes JSON, and an error text
 * is passed on unchanged.
 */
#include "mediamtx/commands.hpp"

#include "core/dispatcher.hpp"
#include "mediamtx/connection_address.hpp"
#include "mediamtx/control_api.hpp"
#include "mediamtx/server_restart.hpp"
#include "mediamtx/supervision.hpp"

namespace xelvo {

namespace {

// For commands that have nothing to report but success: that becomes JSON null, while a failure
// keeps its sentence.
CommandResult null_or_error(std::expected<void, std::string> result) {
  if (!result) return std::unexpected(std::move(result.error()));
  return Json(nullptr);
}

}  // namespace

// Each arg names one handler parameter after the context, so their order and types must match the
// lambda's.
void register_mediamtx_commands(Dispatcher& dispatcher) {
  dispatcher.add(
      "start_server",
      [](CommandContext& context, ServerSettings settings) -> CommandResult {
        return null_or_error(start_server(context.app, context.state, settings));
      },
      arg<ServerSettings>("settings"));
  dispatcher.add("stop_server", [](CommandContext& context) -> CommandResult {
    return null_or_error(stop_server(context.app, context.state));
  });
  dispatcher.add("server_status", [](CommandContext& context) -> CommandResult {
    return server_status(context.app, context.state);
  });
  dispatcher.add(
      "set_restart_server",
      [](CommandContext& context, bool enabled) -> CommandResult {
        return null_or_error(set_restart_server(context.state, enabled));
      },
      arg<bool>("enabled"));
  dispatcher.add(
      "media_status",
      [](CommandContext& context, std::string authorization) -> CommandResult {
        // The key arrives with each call and is not kept here.
        auto status = media_status(context.state, authorization);
        if (!status) return std::unexpected(std::move(status.error()));
        return to_json(*status);
      },
      arg<std::string>("authorization"));
  dispatcher.add("connection_ip",
                 [](CommandContext&) -> CommandResult { return Json(connection_ip()); });
}

}  // namespace xelvo
