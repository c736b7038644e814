// Work for GTK and WebKit, handed to the GUI thread from wherever it arises.
#pragma once

#include <functional>

namespace xelvo::shell {

// Runs `task` on the thread that owns the default main context: at once when called there,
// otherwise on the next turn of its loop. Safe from any thread.
void run_on_gui_thread(std::function<void()> task);

// Queues `task` for the GUI thread's loop even when called there, so that tasks posted from
// several threads run in the order they were posted.
void post_to_gui_thread(std::function<void()> task);

}  // namespace xelvo::shell
