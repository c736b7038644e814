// What the application does about MediaMTX when it is asked to end.
#pragma once

namespace xelvo {

struct ProcessState;

// Stops the storage manager, kills (SIGKILL) and reaps a running MediaMTX, then deletes its
// configuration file. Broken slots are skipped; failures are ignored; no event is sent.
// Blocks until the child has gone, which after SIGKILL is short.
void end_mediamtx_on_exit(ProcessState& state);

}  // namespace xelvo
