// The stand-in media server: started with the path of its YAML configuration, it runs until
// SIGTERM or SIGINT ends it cleanly, or until it is killed.
#include <glib-unix.h>
#include <gst/gst.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <string>

#include "common/errors.hpp"
#include "standin/config.hpp"
#include "standin/log.hpp"
#include "standin/server.hpp"

namespace {

gboolean quit_loop(gpointer loop) {
  standin::log_info("", "shutting down");
  g_main_loop_quit(static_cast<GMainLoop*>(loop));
  return G_SOURCE_REMOVE;
}

// The configuration file as the log names it: absolute, so that it is plain which file was
// read whatever the working folder.
std::string absolute_path(const char* argument) {
  std::error_code error;
  const std::filesystem::path path = std::filesystem::absolute(argument, error);
  return xelvo::display_path(error ? std::filesystem::path(argument) : path.lexically_normal());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    standin::log_fatal("usage: mediamtx <configuration file>");
    return 1;
  }
  auto config = standin::load_config(argv[1]);
  if (!config) {
    standin::log_fatal(config.error());
    return 1;
  }
  standin::set_log_level(config->log_level);
  standin::log_info(
      "", std::string("xelvo stand-in media server v") + XELVO_VERSION + " (in place of MediaMTX)");
  standin::log_info("", "configuration loaded from " + absolute_path(argv[1]));

  // Writes to a reader that has gone must not end the server.
  std::signal(SIGPIPE, SIG_IGN);
  gst_init(nullptr, nullptr);

  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  int exit_status = 0;
  {
    standin::Server server(std::move(*config));
    if (auto started = server.start(); !started) {
      standin::log_fatal(started.error());
      exit_status = 1;
    } else {
      g_unix_signal_add(SIGTERM, quit_loop, loop);
      g_unix_signal_add(SIGINT, quit_loop, loop);
      g_main_loop_run(loop);
      server.stop();
      standin::log_info("", "stopped");
    }
  }
  g_main_loop_unref(loop);
  return exit_status;
}
