// Whether a local TCP port is really our media server child's: another user of the
// computer can listen on a loopback port before the child does, and would then receive
// every key we send there. Every request of ours that carries a key to the media server
// asks this first.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <expected>
#include <string>

#include "core/process_state.hpp"

namespace xelvo {

// Succeeds when at least one listening TCP socket could take a connection to
// 127.0.0.1:<port> (bound to 127.0.0.1, 0.0.0.0, :: or their IPv4-mapped forms) and every
// such socket is among the open descriptors of process `pid`. Fails with "port <port> is
// not held by the MediaMTX process", or with why the kernel's tables could not be read.
std::expected<void, std::string> check_port_held_by(pid_t pid, std::uint16_t port);

// The same for the child in the process slot, checked while the slot is locked so that the
// child cannot be reaped and its process id reused meanwhile. No child held fails as a
// port not held; a broken slot with "Process state is unavailable". Callers put their own
// "Could not connect to ...: " before the sentence.
std::expected<void, std::string> check_port_held_by_child(ProcessState& state, std::uint16_t port);

}  // namespace xelvo
