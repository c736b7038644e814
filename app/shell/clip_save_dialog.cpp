/*
 * Gets the target file for a clip either from an automation preset or from the native save dialog,
 * and passes it to a callback. The dialog is shown without blocking, so the callback moves to the
 * heap and travels with the response signal until on_response takes it back.
 */
#include "app/shell/clip_save_dialog.hpp"

#include <cstdlib>
#include <memory>

#include "app/shell/gui_thread.hpp"
#include "app/shell/shell_identity.hpp"

namespace xelvo::shell {

namespace {

using ChoiceDone = std::function<void(std::optional<std::filesystem::path>)>;

// Owns both the callback and the dialog's reference, and releases them here. An accepted dialog
// without a local file name gives the same empty answer as a cancelled one.
void on_response(GtkNativeDialog* dialog, gint response, gpointer data) {
  std::unique_ptr<ChoiceDone> done(static_cast<ChoiceDone*>(data));
  std::optional<std::filesystem::path> chosen;
  if (response == GTK_RESPONSE_ACCEPT) {
    if (gchar* file = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(dialog))) {
      chosen = std::filesystem::path(file);
      g_free(file);
    }
  }
  g_object_unref(dialog);
  (*done)(std::move(chosen));
}

}  // namespace

void choose_clip_file(GtkWindow* parent, const std::string& suggested_name, bool automation,
                      std::function<void(std::optional<std::filesystem::path>)> done) {
  // The variable is read only under automation, so setting it has no effect on an ordinary run.
  const char* preset = automation ? std::getenv(kAutomationClipFileVariable) : nullptr;
  if (preset != nullptr && *preset != '\0') {
    run_on_gui_thread(
        [done = std::move(done), path = std::filesystem::path(preset)] { done(path); });
    return;
  }
  GtkFileChooserNative* dialog = gtk_file_chooser_native_new(
      "Export clip", parent, GTK_FILE_CHOOSER_ACTION_SAVE, "_Export", "_Cancel");
  GtkFileChooser* chooser = GTK_FILE_CHOOSER(dialog);
  gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
  if (const char* videos = g_get_user_special_dir(G_USER_DIRECTORY_VIDEOS);
      videos != nullptr && g_file_test(videos, G_FILE_TEST_IS_DIR)) {
    gtk_file_chooser_set_current_folder(chooser, videos);
  }
  gtk_file_chooser_set_current_name(chooser, suggested_name.c_str());
  GtkFileFilter* filter = gtk_file_filter_new();
  gtk_file_filter_set_name(filter, "MP4 video");
  gtk_file_filter_add_pattern(filter, "*.mp4");
  gtk_file_chooser_add_filter(chooser, filter);  // takes the filter's floating reference
  // Ownership of this copy passes to on_response, which frees it after the one response.
  g_signal_connect(dialog, "response", G_CALLBACK(on_response), new ChoiceDone(std::move(done)));
  gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dialog), TRUE);
  gtk_native_dialog_show(GTK_NATIVE_DIALOG(dialog));
}

}  // namespace xelvo::shell
