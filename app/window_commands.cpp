#include "app/window_commands.hpp"

#include "core/dispatcher.hpp"
#include "core/notify.hpp"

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
  dispatcher.add(
      "set_notifications",
      [](CommandContext& context, bool enabled) -> CommandResult {
        if (auto set = set_desktop_notifications(context.state, enabled); !set) {
          return std::unexpected(set.error());
        }
        return Json(nullptr);
      },
      arg<bool>("enabled"));
}

}  // namespace xelvo
