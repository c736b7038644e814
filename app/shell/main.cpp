// The entry point: prepares the environment, assembles the window with the page, the bridge
// and the tray, and hands the main thread to the GTK main loop for the rest of the process.
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <variant>

#include "app/command_table.hpp"
#include "app/shell/command_bridge.hpp"
#include "app/shell/command_line.hpp"
#include "app/shell/desktop_notifier.hpp"
#include "app/shell/gui_thread.hpp"
#include "app/shell/page_view.hpp"
#include "app/shell/shell_app_handle.hpp"
#include "app/shell/shell_identity.hpp"
#include "app/shell/single_instance.hpp"
#include "app/shell/start_up.hpp"
#include "app/shell/status_notifier_host.hpp"
#include "app/shell/tray.hpp"
#include "app/tray_setup.hpp"
#include "common/errors.hpp"
#include "core/process_state.hpp"
#include "mediamtx/application_exit.hpp"

namespace xelvo::shell {
namespace {

struct Application {
  ProcessState state;
  std::shared_ptr<ShellAppHandle> app;
  CommandBridge bridge;
  GtkWindow* window = nullptr;  // the window labelled "main"
  bool ending = false;
};

// The exit request handler, for "Quit", for the close of the last window and for SIGTERM,
// SIGINT and SIGHUP: stops the storage manager, kills and reaps a running MediaMTX, deletes
// its configuration file (it holds both credentials) and sends no event, then lets the exit
// go ahead.
void request_exit(Application& application) {
  if (application.ending) return;
  application.ending = true;
  end_mediamtx_on_exit(application.state);
  gtk_main_quit();
}

// A session ending, a terminal closing or Ctrl+C asks for the same orderly end as "Quit",
// so MediaMTX and the credentials file do not outlive the application.
void end_on_signals(Application& application) {
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        +[](gpointer data) -> gboolean {
          request_exit(*static_cast<Application*>(data));
          return G_SOURCE_CONTINUE;
        },
        &application);
  }
}

void show_window(Application& application) {
  if (application.window == nullptr) return;
  gtk_widget_show(GTK_WIDGET(application.window));
  gtk_window_present(application.window);
}

// A close request hides the window while minimize to tray is on; otherwise, or when the flag
// cannot be read, the window closes and, as the only window, ends the application. Without a
// status-notifier host there is no tray icon to bring a hidden window back, so the window is
// minimized instead and stays reachable from the desktop's task list.
gboolean on_delete_event(GtkWidget* window, GdkEvent*, gpointer data) {
  auto& application = *static_cast<Application*>(data);
  if (!hides_on_close(application.state)) return FALSE;
  if (status_notifier_host_present()) {
    gtk_widget_hide(window);
  } else {
    gtk_window_iconify(GTK_WINDOW(window));
  }
  return TRUE;
}

void on_destroy(GtkWidget*, gpointer data) {
  auto& application = *static_cast<Application*>(data);
  application.window = nullptr;
  request_exit(application);
}

void set_default_icon() {
  GError* error = nullptr;
  GdkPixbuf* icon = gdk_pixbuf_new_from_resource(kIconResource, &error);
  if (icon == nullptr) {
    std::string message = error->message;
    g_error_free(error);
    fail_start_up("Could not build the application: the window icon cannot be read: " + message);
  }
  gtk_window_set_default_icon(icon);
  g_object_unref(icon);
}

GtkWindow* create_main_window(Application& application, bool automation, bool hidden) {
  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  if (window == nullptr) fail_start_up("Could not set up the application: no main window");
  gtk_widget_set_name(window, kWindowLabel);
  gtk_window_set_title(GTK_WINDOW(window), kProductName);
  gtk_window_set_default_size(GTK_WINDOW(window), kWindowWidth, kWindowHeight);
  gtk_window_set_resizable(GTK_WINDOW(window), TRUE);
  gtk_window_set_decorated(GTK_WINDOW(window), TRUE);
  g_signal_connect(window, "delete-event", G_CALLBACK(on_delete_event), &application);
  g_signal_connect(window, "destroy", G_CALLBACK(on_destroy), &application);

  WebKitWebView* view = create_page_view(application.bridge, automation);
  application.app->attach_page(view);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  // Hidden, the page still loads and runs; the tray or a later launch shows the window.
  if (hidden) {
    gtk_widget_show(GTK_WIDGET(view));
  } else {
    gtk_widget_show_all(window);
  }
  return GTK_WINDOW(window);
}

void run(const LaunchOptions& options) {
  // Before anything of GTK or WebKit exists, so the web engine starts without its DMA-BUF
  // renderer; any value the user had is replaced.
  if (setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", 1) != 0) {
    fail_start_up("Could not set WEBKIT_DISABLE_DMABUF_RENDERER to \"1\": " + last_os_error());
  }
  // The page's script is small and mostly waits, so its engine runs it interpreted. Measured
  // without the JIT: about 4 MB less proportional memory (8 MB resident) at idle, across the
  // web process and ours (which holds the bridge's script values), and 11 MB less in the web
  // process with a full log view; log lines reach the page about as fast. A value the user set
  // wins, so the JIT can still be had for profiling.
  if (setenv("JSC_useJIT", "false", 0) != 0) {
    fail_start_up("Could not set JSC_useJIT to \"false\": " + last_os_error());
  }

  // Lives until the process ends: detached worker threads may still reach it.
  auto* application = new Application();
  application->app = std::make_shared<ShellAppHandle>(application->state);
  application->bridge.dispatcher = std::make_shared<const Dispatcher>(make_command_table());
  application->app->set_quit_action([application] { request_exit(*application); });
  application->bridge.app = application->app;
  application->bridge.token = make_bridge_token();
  end_on_signals(*application);

  // The window's WM_CLASS (and its Wayland application id) is the application identifier, the
  // name of our desktop file, so the desktop groups the window with its launcher.
  g_set_prgname(kApplicationId);
  g_set_application_name(kProductName);
  if (!gtk_init_check(nullptr, nullptr)) {
    fail_start_up("Could not build the application: GTK cannot open the display");
  }
  gdk_set_program_class(kApplicationId);
  const SessionInstance instance =
      claim_session_instance([application] { show_window(*application); }, !options.hidden);
  if (instance.launch == Launch::handed_over) return;
  // Without a registered application there is nothing to send notifications through; the
  // backend's are then dropped quietly.
  if (instance.application != nullptr) {
    add_show_action(instance.application, [application] { show_window(*application); });
    application->app->attach_application(instance.application);
  }
  watch_status_notifier_host();
  set_default_icon();

  const char* automation_switch = std::getenv(kAutomationVariable);
  const bool automation = automation_switch != nullptr && std::strcmp(automation_switch, "1") == 0;
  application->window = create_main_window(*application, automation, options.hidden);

  auto tray = set_up_tray(application->state,
                          TrayActions{.show_window = [application] { show_window(*application); },
                                      .quit = [application] { request_exit(*application); }});
  if (!tray)
    fail_start_up("Could not set up the application: the setup step failed: " + tray.error());

  gtk_main();
  end_gui_thread_tasks();
}

}  // namespace
}  // namespace xelvo::shell

int main(int argc, char** argv) {
  const auto launch = xelvo::shell::read_command_line(
      std::span<const char* const>(argv + 1, static_cast<std::size_t>(argc - 1)), stdout, stderr);
  if (const auto* exit_now = std::get_if<xelvo::shell::ExitNow>(&launch)) return exit_now->status;
  xelvo::shell::run(std::get<xelvo::shell::LaunchOptions>(launch));
  return 0;
}
