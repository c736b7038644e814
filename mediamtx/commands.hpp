// Registers start_server, stop_server, server_status, media_status and connection_ip.
#pragma once

namespace xelvo {
class Dispatcher;
void register_mediamtx_commands(Dispatcher& dispatcher);
}  // namespace xelvo
