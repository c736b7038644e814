/*
 * Screens an address by its scheme and, if it passes, asks GLib to launch the default handler
 * without blocking the caller.
 */
#include "app/shell/link_opener.hpp"

#include <gio/gio.h>

#include <cstdio>

namespace xelvo::shell {

bool is_desktop_link(const std::string& address) {
  GUri* uri = g_uri_parse(address.c_str(), G_URI_FLAGS_NONE, nullptr);
  // An address with no scheme, such as "page.html", is not absolute, so it fails to parse and is
  // refused here.
  if (uri == nullptr) return false;
  const char* scheme = g_uri_get_scheme(uri);
  bool allowed = false;
  for (const char* desktop : {"http", "https", "mailto", "tel"}) {
    if (g_ascii_strcasecmp(scheme, desktop) == 0) allowed = true;
  }
  g_uri_unref(uri);
  return allowed;
}

void open_outside_link(const std::string& address) {
  if (!is_desktop_link(address)) return;
  g_app_info_launch_default_for_uri_async(
      address.c_str(), nullptr, nullptr,
      [](GObject*, GAsyncResult* result, gpointer) {
        GError* error = nullptr;
        // A failed launch becomes known only here, after open_outside_link has returned.
        if (!g_app_info_launch_default_for_uri_finish(result, &error)) {
          // The page has no place to show this; the desktop's own tools would say the same.
          std::fprintf(stderr, "xelvo-media-server: could not open a link: %s\n", error->message);
          g_error_free(error);
        }
      },
      nullptr);
}

}  // namespace xelvo::shell
