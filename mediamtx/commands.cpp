#include "mediamtx/commands.hpp"

#include "app/core/dispatcher.hpp"

namespace xelvo {

void register_mediamtx_commands(Dispatcher& /*dispatcher*/) {}

}  // namespace xelvo
