// Registers storage_status and update_storage_manager.
#pragma once

#include <memory>

namespace xelvo {
class Dispatcher;
class DurationMemo;
// Answers the storage poll's duration memo, for other listings of the recordings to start from.
std::shared_ptr<const DurationMemo> register_storage_commands(Dispatcher& dispatcher);
}  // namespace xelvo
