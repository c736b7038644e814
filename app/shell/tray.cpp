#include "app/shell/tray.hpp"

#include <dlfcn.h>
#include <gtk/gtk.h>

#include <memory>
#include <string>

#include "app/shell/shell_app_handle.hpp"
#include "app/shell/shell_identity.hpp"
#include "app/tray_setup.hpp"

namespace xelvo::shell {

namespace {

constexpr const char* kIndicatorId = "main-tray";
constexpr const char* kTooltip = "Olvane Media Server";
constexpr const char* kIconName = "xelvo-media-server-tray";

// The few entry points of libayatana-appindicator3 / libappindicator3 we call. Both share
// this C interface; we declare it ourselves so that neither is needed at build time.
struct AppIndicator;
enum AppIndicatorCategory { kCategoryApplicationStatus = 0 };
enum AppIndicatorStatus { kStatusActive = 1 };

struct IndicatorLibrary {
  AppIndicator* (*create)(const char* id, const char* icon_name, AppIndicatorCategory category);
  void (*set_status)(AppIndicator* indicator, AppIndicatorStatus status);
  void (*set_menu)(AppIndicator* indicator, GtkMenu* menu);
  void (*set_icon_theme_path)(AppIndicator* indicator, const char* path);
  void (*set_title)(AppIndicator* indicator, const char* title);
};

template <class Function>
bool bind(void* library, const char* name, Function*& function) {
  function = reinterpret_cast<Function*>(dlsym(library, name));
  return function != nullptr;
}

std::expected<IndicatorLibrary, std::string> load_indicator_library() {
  std::string errors;
  for (const char* name : {"libayatana-appindicator3.so.1", "libappindicator3.so.1"}) {
    void* library = dlopen(name, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
      if (!errors.empty()) errors += "; ";
      errors += dlerror();
      continue;
    }
    IndicatorLibrary api{};
    if (bind(library, "app_indicator_new", api.create) &&
        bind(library, "app_indicator_set_status", api.set_status) &&
        bind(library, "app_indicator_set_menu", api.set_menu) &&
        bind(library, "app_indicator_set_icon_theme_path", api.set_icon_theme_path) &&
        bind(library, "app_indicator_set_title", api.set_title)) {
      return api;  // stays loaded for the life of the process
    }
    if (!errors.empty()) errors += "; ";
    errors += std::string(name) + " lacks the app indicator functions";
    dlclose(library);
  }
  return std::unexpected("Could not load the tray library: " + errors);
}

// The indicator takes an icon by name from a theme folder, so the icon's pixels go to a
// private folder of ours as a PNG file. Answers that folder.
std::expected<std::string, std::string> write_icon_theme(GdkPixbuf* icon) {
  gchar* folder = g_build_filename(g_get_user_runtime_dir(), kApplicationId, nullptr);
  std::string result = folder;
  g_free(folder);
  if (g_mkdir_with_parents(result.c_str(), 0700) != 0) {
    return std::unexpected("Could not create the tray icon folder " + result);
  }
  gchar* buffer = nullptr;
  gsize size = 0;
  GError* error = nullptr;
  std::string file = result + "/" + kIconName + ".png";
  if (!gdk_pixbuf_save_to_buffer(icon, &buffer, &size, "png", &error, nullptr) ||
      !g_file_set_contents(file.c_str(), buffer, static_cast<gssize>(size), &error)) {
    std::string message = std::string("Could not write the tray icon: ") + error->message;
    g_error_free(error);
    g_free(buffer);
    return std::unexpected(message);
  }
  g_free(buffer);
  return result;
}

void connect_action(GtkWidget* item, std::function<void()> action) {
  g_signal_connect_data(
      item, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer data) {
        (*static_cast<std::function<void()>*>(data))();
      }),
      new std::function<void()>(std::move(action)),
      [](gpointer data, GClosure*) { delete static_cast<std::function<void()>*>(data); },
      GConnectFlags(0));
}

// The tray parts of GTK and the app-indicator library, for the setup step.
class GtkTrayToolkit final : public TrayToolkit {
 public:
  explicit GtkTrayToolkit(TrayActions actions) : actions_(std::move(actions)) {}
  ~GtkTrayToolkit() override {
    if (icon_ != nullptr) g_object_unref(icon_);
  }
  GtkTrayToolkit(const GtkTrayToolkit&) = delete;
  GtkTrayToolkit& operator=(const GtkTrayToolkit&) = delete;

  std::expected<std::shared_ptr<TrayItem>, std::string> build_menu() override {
    GtkWidget* storage = gtk_menu_item_new_with_label("Storage: calculating...");
    gtk_widget_set_sensitive(storage, FALSE);
    GtkWidget* show = gtk_menu_item_new_with_label("Show Media Server");
    GtkWidget* quit = gtk_menu_item_new_with_label("Quit");
    connect_action(show, std::move(actions_.show_window));
    connect_action(quit, std::move(actions_.quit));

    menu_ = gtk_menu_new();
    for (GtkWidget* item :
         {storage, gtk_separator_menu_item_new(), show, gtk_separator_menu_item_new(), quit}) {
      gtk_menu_shell_append(GTK_MENU_SHELL(menu_), item);
    }
    gtk_widget_show_all(menu_);
    return std::make_shared<ShellTrayItem>(GTK_MENU_ITEM(storage));
  }

  bool copy_default_icon() override {
    GList* icons = gtk_window_get_default_icon_list();
    if (icons == nullptr) return false;
    icon_ = gdk_pixbuf_copy(GDK_PIXBUF(icons->data));
    g_list_free(icons);
    return icon_ != nullptr;
  }

  std::expected<void, std::string> show_icon() override {
    auto theme = write_icon_theme(icon_);
    if (!theme) return std::unexpected(theme.error());
    auto library = load_indicator_library();
    if (!library) return std::unexpected(library.error());
    AppIndicator* indicator = library->create(kIndicatorId, kIconName, kCategoryApplicationStatus);
    if (indicator == nullptr) return std::unexpected("Could not create the tray icon");
    library->set_icon_theme_path(indicator, theme->c_str());
    // The app-indicator interface has no tooltip of its own; hosts show the title instead.
    library->set_title(indicator, kTooltip);
    library->set_menu(indicator, GTK_MENU(menu_));
    library->set_status(indicator, kStatusActive);
    // The indicator lives until the process ends.
    return {};
  }

 private:
  TrayActions actions_;
  GtkWidget* menu_ = nullptr;
  GdkPixbuf* icon_ = nullptr;
};

}  // namespace

std::expected<void, std::string> set_up_tray(ProcessState& state, TrayActions actions) {
  GtkTrayToolkit toolkit(std::move(actions));
  return xelvo::set_up_tray(state, toolkit);
}

}  // namespace xelvo::shell
