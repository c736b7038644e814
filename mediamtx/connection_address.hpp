// The address under which other devices on the network reach this computer.
#pragma once

#include <string>

namespace xelvo {

// The IPv4 address of the interface the routing table picks for the internet, found by
// connecting a UDP socket (which sends nothing); "127.0.0.1" whenever that fails.
std::string connection_ip();

}  // namespace xelvo
