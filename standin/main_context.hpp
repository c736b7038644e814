// Media callbacks arrive on GStreamer's threads; session bookkeeping and HTTP answers live
// on the GLib main loop. This hands work over to it.
#pragma once

#include <functional>

namespace standin {

// Runs `work` on the default main context: at once when called by the thread that owns it,
// else queued for that context's next iteration, never run on the calling thread.
void run_on_main(std::function<void()> work);

// Runs `work` on the default main context from its loop, never inside the caller: for work
// that changes element states, which must not run inside a pad probe or a GStreamer callback.
void run_soon(std::function<void()> work);

// Runs `work` once after `milliseconds` on the default main context; returns the source id.
unsigned run_later(unsigned milliseconds, std::function<void()> work);

// Runs `work` every `milliseconds` on the default main context until the source is removed;
// returns the source id.
unsigned run_every(unsigned milliseconds, std::function<void()> work);

}  // namespace standin
