// One instance per user session: the first launch owns the application identifier on the
// session bus, and a later launch hands itself over to it instead of opening a second panel
// whose server would find its ports taken.
#pragma once

#include <gio/gio.h>

#include <functional>

namespace xelvo::shell {

enum class Launch { first, handed_over };

struct SessionInstance {
  Launch launch;
  // The first instance's registered application, kept for the rest of the process; null when
  // the registration failed (no session bus) or the launch was handed over.
  GApplication* application;
};

// Claims the application identifier. The first instance keeps it and runs `present` whenever
// a later launch activates it; a later launch asks the first to present its window (unless
// `present_running` is false) and answers `handed_over`, after which the caller ends with status 0.
// GTK must be initialised before, so the desktop's start-up notification travels with the
// activation. GUI thread only.
SessionInstance claim_session_instance(std::function<void()> present, bool present_running);

}  // namespace xelvo::shell
