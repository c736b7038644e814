// Work for GTK and WebKit, handed to the GUI thread from wherever it arises.
#pragma once

#include <functional>

namespace xelvo::shell {

// Queues `task` for the loop of the default main context, also when called on the GUI
// thread, so that tasks posted from several threads run in the order they were posted. It
// never runs on the calling thread. Once the loop has ended, tasks are dropped unrun. Safe
// from any thread.
void run_on_gui_thread(std::function<void()> task);

// Called on the GUI thread once its loop has returned: from then on every task, also one
// already queued, is dropped, so that no worker touches GTK or WebKit while the process
// exits.
void end_gui_thread_tasks();

}  // namespace xelvo::shell
