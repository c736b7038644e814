#include "app/tray_setup.hpp"

namespace xelvo {

std::expected<void, std::string> set_up_tray(ProcessState& state, TrayToolkit& toolkit) {
  auto storage_line = toolkit.build_menu();
  if (!storage_line) return std::unexpected(storage_line.error());
  {
    auto slot = state.tray_item->lock();
    if (!slot) return std::unexpected(kProcessStateUnavailable);
    slot->value() = std::move(*storage_line);
  }
  if (!toolkit.copy_default_icon()) return std::unexpected("Application icon is unavailable");
  return toolkit.show_icon();
}

bool hides_on_close(ProcessState& state) {
  auto flag = state.minimize_to_tray->lock();
  return flag && flag->value().value_or(false);
}

}  // namespace xelvo
