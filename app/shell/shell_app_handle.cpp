#include "app/shell/shell_app_handle.hpp"

#include <memory>
#include <system_error>
#include <utility>

#include "app/shell/desktop_notifier.hpp"
#include "app/shell/gui_thread.hpp"
#include "common/errors.hpp"

namespace xelvo::shell {

namespace {

// The event that carries a background command's answer; the page's bridge script takes it
// for itself and never hands it to the page's listeners.
constexpr std::string_view kCommandAnswerEvent = "xelvo-command-answer";

// JSON text in plain ASCII, as the page's script argument must be valid UTF-8: every
// non-ASCII character escaped, invalid UTF-8 replaced instead of thrown.
std::string script_literal(const Json& value) {
  return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace

ShellAppHandle::~ShellAppHandle() {
  if (view_ != nullptr) {
    WebKitWebView* view = view_;
    run_on_gui_thread([view] { g_object_unref(view); });
  }
}

void ShellAppHandle::attach_page(WebKitWebView* view) {
  g_object_ref(view);
  if (view_ != nullptr) g_object_unref(view_);
  view_ = view;
}

void ShellAppHandle::attach_application(GApplication* application) {
  application_ = application;
}

void ShellAppHandle::show_notification(const Notification& notification) {
  auto self = std::static_pointer_cast<ShellAppHandle>(shared_from_this());
  run_on_gui_thread([self = std::move(self), notification] {
    if (self->application_ != nullptr) send_desktop_notification(self->application_, notification);
  });
}

void ShellAppHandle::emit_log(std::string_view message, std::string_view kind) {
  Json payload = Json::object();
  payload["message"] = std::string(message);
  payload["kind"] = std::string(kind);
  emit("mediamtx-log", payload, true);
}

void ShellAppHandle::emit_state(bool running) {
  emit("mediamtx-state", Json(running), false);
}

void ShellAppHandle::emit_clip_export(const Json& progress) {
  emit("clip-export", progress, false);
}

void ShellAppHandle::emit_answer(std::uint64_t id, const Json& answer) {
  Json payload = Json::object();
  payload["id"] = id;
  payload["answer"] = answer;
  emit(kCommandAnswerEvent, payload, false);
}

void ShellAppHandle::quit() {
  // Queued rather than run here, so the page's call is answered before the window goes.
  if (quit_action_) run_on_gui_thread(quit_action_);
}

void ShellAppHandle::emit(std::string_view event, const Json& payload, bool is_log_line) {
  std::string item =
      "[" + script_literal(Json(std::string(event))) + "," + script_literal(payload) + "]";
  {
    std::lock_guard lock(pending_mutex_);
    pending_.add(std::move(item), is_log_line);
    if (delivering_) return;
    delivering_ = true;
  }
  // Queued even on the GUI thread: events reach the page in the order they were sent, from
  // whichever thread.
  auto self = std::static_pointer_cast<ShellAppHandle>(shared_from_this());
  run_on_gui_thread([self = std::move(self)] { self->deliver_pending(); });
}

// One evaluation at a time: a page busy with a large batch lets the next lines gather
// instead of queueing one script per line behind it.
void ShellAppHandle::deliver_pending() {
  EventBatch batch;
  {
    std::lock_guard lock(pending_mutex_);
    batch = pending_.take();
    delivering_ = !batch.items.empty() && view_ != nullptr;
    if (!delivering_) return;
  }
  // The script is the same text every time and the events travel as its argument: a script
  // made of the events themselves would be compiled anew for every batch, and the web
  // process keeps compiled scripts by their text.
  static constexpr char kDeliverScript[] =
      "window.__xelvoDeliverAll && window.__xelvoDeliverAll(JSON.parse(events), dropped);";
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "events", "s", ("[" + batch.items + "]").c_str());
  g_variant_dict_insert(&arguments, "dropped", "t", static_cast<guint64>(batch.dropped_log_lines));
  // Fire and forget: a page that is not listening simply misses the events. The completion
  // comes also when the call fails or the web process has gone.
  webkit_web_view_call_async_javascript_function(
      view_, kDeliverScript, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
      +[](GObject* view, GAsyncResult* result, gpointer data) {
        std::unique_ptr<std::shared_ptr<ShellAppHandle>> self(
            static_cast<std::shared_ptr<ShellAppHandle>*>(data));
        JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
            WEBKIT_WEB_VIEW(view), result, nullptr);
        if (value != nullptr) g_object_unref(value);
        (*self)->deliver_pending();
      },
      new std::shared_ptr<ShellAppHandle>(
          std::static_pointer_cast<ShellAppHandle>(shared_from_this())));
}

std::expected<std::filesystem::path, std::string> ShellAppHandle::resource_directory() {
  std::error_code error;
  std::filesystem::path executable = std::filesystem::canonical("/proc/self/exe", error);
  if (error) return std::unexpected(os_error_text(error));
  return executable.parent_path() / "resources";
}

std::expected<void, std::string> ShellAppHandle::open_directory(
    const std::filesystem::path& directory) {
  GFile* file = g_file_new_for_path(directory.c_str());
  gchar* uri = g_file_get_uri(file);
  g_object_unref(file);
  GError* error = nullptr;
  const gboolean opened = g_app_info_launch_default_for_uri(uri, nullptr, &error);
  g_free(uri);
  if (opened) return {};
  std::string text = "Could not open " + display_path(directory) + ": " +
                     (error != nullptr ? lossy_utf8(error->message) : "no file manager");
  if (error != nullptr) g_error_free(error);
  return std::unexpected(std::move(text));
}

ShellTrayItem::ShellTrayItem(GtkMenuItem* item) : item_(item) {
  g_object_ref(item_);
}

ShellTrayItem::~ShellTrayItem() {
  GtkMenuItem* item = item_;
  run_on_gui_thread([item] { g_object_unref(item); });
}

void ShellTrayItem::set_text(const std::string& text) {
  GtkMenuItem* item = item_;
  g_object_ref(item);
  run_on_gui_thread([item, text] {
    gtk_menu_item_set_label(item, text.c_str());
    g_object_unref(item);
  });
}

}  // namespace xelvo::shell
