#include "app/shell/desktop_notifier.hpp"

#include "app/shell/shell_identity.hpp"

namespace xelvo::shell {

namespace {

constexpr const char* kShowAction = "show";
constexpr const char* kShowActionTarget = "app.show";

// One identifier per subject: a newer notification of the subject replaces the older one
// on the desktop instead of piling up beside it.
const char* subject_of(NotificationKind kind) {
  switch (kind) {
    case NotificationKind::live_video_started:
    case NotificationKind::live_video_stopped:
      return "live-video";
    case NotificationKind::server_stopped:
      return "server-stopped";
    case NotificationKind::recordings_removed:
      return "recordings-removed";
    case NotificationKind::storage_error:
      return "storage-error";
  }
  return "other";
}

}  // namespace

void add_show_action(GApplication* application, std::function<void()> present) {
  GSimpleAction* action = g_simple_action_new(kShowAction, nullptr);
  g_signal_connect_data(
      action, "activate", G_CALLBACK(+[](GSimpleAction*, GVariant*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(present)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
  g_action_map_add_action(G_ACTION_MAP(application), G_ACTION(action));
  g_object_unref(action);
}

void send_desktop_notification(GApplication* application, const Notification& notification) {
  GNotification* shown = g_notification_new(notification.title.c_str());
  g_notification_set_body(shown, notification.body.c_str());
  // The installed icon by its theme name, the application identifier; the desktop also
  // finds it, with the program's name, through the menu entry of the same identifier.
  GIcon* icon = g_themed_icon_new(kApplicationId);
  g_notification_set_icon(shown, icon);
  g_object_unref(icon);
  g_notification_set_default_action(shown, kShowActionTarget);
  g_application_send_notification(application, subject_of(notification.kind), shown);
  g_object_unref(shown);
}

}  // namespace xelvo::shell
