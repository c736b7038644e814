// Registers storage_status and update_storage_manager.
#pragma once

namespace xelvo {
class Dispatcher;
void register_storage_commands(Dispatcher& dispatcher);
}  // namespace xelvo
