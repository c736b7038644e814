// A parent for the parent-death test: starts MediaMTX (a test child) through the command
// table, prints "started" and waits to be killed. Arguments: the resource directory and
// the recordings directory.
#include <unistd.h>

#include <cstdio>

#include "app/command_table.hpp"
#include "tests/unit/support/recording_app_handle.hpp"

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  auto app = xelvo::testing::RecordingAppHandle::create(argv[1]);
  const xelvo::Json settings = {{"webrtcPort", "18889"},
                                {"playbackPort", "18896"},
                                {"controlApiPort", "18897"},
                                {"outputDirectory", argv[2]},
                                {"retentionGigabytes", "10"},
                                {"recordSegmentDuration", "10m"},
                                {"webAuth", "Basic d2ViOnNlY3JldA=="},
                                {"extensionAuth", "Basic ZXh0OnNlY3JldA=="}};
  const xelvo::Dispatcher commands = xelvo::make_command_table();
  auto started = commands.dispatch_value("start_server", xelvo::Json{{"settings", settings}}, *app,
                                         app->process_state());
  if (!started) {
    std::fprintf(stderr, "%s\n", started.error().c_str());
    return 1;
  }
  std::printf("started\n");
  std::fflush(stdout);
  for (;;) ::pause();
}
