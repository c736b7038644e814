#include "storage/commands.hpp"

#include "app/core/dispatcher.hpp"

namespace xelvo {

void register_storage_commands(Dispatcher& /*dispatcher*/) {}

}  // namespace xelvo
