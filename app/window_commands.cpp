#include "app/window_commands.hpp"

#include "core/dispatcher.hpp"

namespace xelvo {

void register_window_commands(Dispatcher& dispatcher) {
  dispatcher.add(
      "set_minimize_to_tray",
      [](CommandContext& context, bool enabled) -> CommandResult {
        auto flag = context.state.minimize_to_tray->lock();
        if (!flag) return std::unexpected(kProcessStateUnavailable);
        flag->value() = enabled;
        return Json(nullptr);
      },
      arg<bool>("enabled"));
}

}  // namespace xelvo
