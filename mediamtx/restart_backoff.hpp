// When to restart a MediaMTX that keeps dying: 1 s, then 2, 4 ... up to 60 s between
// attempts while each run ends within 30 s of its start; a run that lasts 30 s starts over.
#pragma once

#include <chrono>

#include "core/server_restart.hpp"

namespace xelvo {

inline constexpr std::chrono::seconds kFirstRestartDelay{1};
// Long enough not to spin on a server that cannot run, short enough to come back on its own
// once what broke it (a port taken, a disk unmounted) is fixed.
inline constexpr std::chrono::seconds kLongestRestartDelay{60};
// A run this long counts as healthy: the next death is a new incident, not the same loop.
inline constexpr std::chrono::seconds kSteadyRunTime{30};

struct RestartStep {
  std::chrono::seconds delay;
  // The first death of a loop is announced; the deaths that follow it are not.
  bool announce;
};

// A start the user asked for: a fresh back-off.
void note_user_start(ServerRestart& restart, ServerRestart::Clock::time_point now);
// Any start, the user's or a restart: the run is timed from here.
void note_start(ServerRestart& restart, ServerRestart::Clock::time_point now);
// The server ended on its own at `now`: the delay before the next attempt.
RestartStep next_restart_step(ServerRestart& restart, ServerRestart::Clock::time_point now);

}  // namespace xelvo
