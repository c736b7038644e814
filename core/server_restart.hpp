// What the backend remembers to restart a MediaMTX that ended without being asked to: the
// switch, the settings of the last start (keys included, in memory only, never written
// anywhere) and the back-off between attempts.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>

#include "settings/server_settings.hpp"

namespace xelvo {

struct ServerRestart {
  using Clock = std::chrono::steady_clock;

  // "Restart the server if it stops"; on until the page says otherwise.
  bool enabled = true;
  // Held only while the server is meant to run: a stop or the application's exit clears it.
  std::optional<ServerSettings> last_settings;
  Clock::time_point started_at{};
  std::chrono::seconds next_delay{1};
  // A restart loop is announced once, until a run lasts long enough to end the loop.
  bool loop_announced = false;
  // Every stop, user start, quit or switch change moves it on; a pending restart made under
  // an older value gives up.
  std::uint64_t generation = 0;
};

}  // namespace xelvo
