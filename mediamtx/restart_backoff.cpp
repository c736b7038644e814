/*
 * Keeps the back-off in a ServerRestart that its callers hold locked: each unexpected end takes
 * the stored delay and leaves a doubled one for the next.
 */
#include "mediamtx/restart_backoff.hpp"

#include <algorithm>

namespace xelvo {

void note_user_start(ServerRestart& restart, ServerRestart::Clock::time_point now) {
  restart.next_delay = kFirstRestartDelay;
  restart.loop_announced = false;
  note_start(restart, now);
}

void note_start(ServerRestart& restart, ServerRestart::Clock::time_point now) {
  restart.started_at = now;
}

RestartStep next_restart_step(ServerRestart& restart, ServerRestart::Clock::time_point now) {
  if (now - restart.started_at >= kSteadyRunTime) {
    restart.next_delay = kFirstRestartDelay;
    restart.loop_announced = false;
  }
  const RestartStep step{restart.next_delay, !restart.loop_announced};
  // After 32 s the doubling gives 64, which is cut to 60 and stays there.
  restart.next_delay = std::min(restart.next_delay * 2, kLongestRestartDelay);
  restart.loop_announced = true;
  return step;
}

}  // namespace xelvo
