/* The yardstick for the shell's figures: a bare WebKitGTK 4.1 window, 800 by 600, showing a
 * blank page, with nothing of ours in it. It lets WebKitWebDriver drive it like the real
 * application, and hides its window on SIGUSR1. */
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

static GtkWidget *window;
static WebKitWebView *view;

static WebKitWebView *on_create_web_view(WebKitAutomationSession *session, gpointer data) {
  (void)session;
  (void)data;
  return view;
}

static void on_automation_started(WebKitWebContext *context, WebKitAutomationSession *session,
                                  gpointer data) {
  (void)context;
  (void)data;
  WebKitApplicationInfo *info = webkit_application_info_new();
  webkit_application_info_set_name(info, "bare-webview");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), NULL);
}

static gboolean on_hide(gpointer data) {
  (void)data;
  gtk_widget_hide(window);
  return G_SOURCE_CONTINUE;
}

int main(int argc, char **argv) {
  g_setenv("WEBKIT_DISABLE_DMABUF_RENDERER", "1", TRUE);
  gtk_init(&argc, &argv);
  WebKitWebContext *context = webkit_web_context_new();
  webkit_web_context_set_automation_allowed(context, TRUE);
  g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), NULL);
  view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context,
                                      "is-controlled-by-automation", TRUE, NULL));
  window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), "bare-webview");
  gtk_window_set_default_size(GTK_WINDOW(window), 800, 600);
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  g_unix_signal_add(SIGUSR1, on_hide, NULL);
  /* Blank but for one character, so that there is a first paint to time. */
  webkit_web_view_load_html(view, "<!doctype html><title>blank</title><p>.</p>", NULL);
  gtk_widget_show_all(window);
  gtk_main();
  return 0;
}
