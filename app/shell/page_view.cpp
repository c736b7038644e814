#include "app/shell/page_view.hpp"

#include <cstdio>

#include "app/shell/asset_scheme.hpp"
#include "app/shell/private_folder.hpp"
#include "app/shell/shell_identity.hpp"

namespace xelvo::shell {

namespace {

// Local storage, cookies and caches live in the per-user folders of our identifier, so the
// page's settings and keys survive a restart; the folders are made private first, since
// local storage holds both keys.
WebKitWebContext* create_web_context(ProcessState& state) {
  gchar* data = g_build_filename(g_get_user_data_dir(), kApplicationId, nullptr);
  gchar* cache = g_build_filename(g_get_user_cache_dir(), kApplicationId, nullptr);
  for (const gchar* folder : {data, cache}) {
    if (const std::string problem = make_private_folder(folder); !problem.empty()) {
      std::fprintf(stderr, "xelvo-media-server: %s\n", problem.c_str());
    }
  }
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data, "base-cache-directory", cache, nullptr);
  g_free(data);
  g_free(cache);
  WebKitWebContext* context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);
  // One local page: no need for the memory of a browser's page cache.
  webkit_web_context_set_cache_model(context, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
  register_asset_scheme(context, state);
  return context;
}

// The page may only ever show our own origin; everything else is refused, and new windows
// are never opened (outside links reach the desktop through the link opener instead).
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer) {
  switch (type) {
    case WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION: {
      WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
          WEBKIT_NAVIGATION_POLICY_DECISION(decision));
      const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
      if (is_page_origin(uri)) {
        webkit_policy_decision_use(decision);
      } else {
        webkit_policy_decision_ignore(decision);
      }
      return TRUE;
    }
    case WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION:
      webkit_policy_decision_ignore(decision);
      return TRUE;
    default:
      return FALSE;
  }
}

// WebKit's web process can die (a crash, too little memory) while MediaMTX runs on: a blank
// window would hide that. The reloaded page asks server_status at start-up and takes the
// server's state over.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason,
                               gpointer) {
  if (reason == WEBKIT_WEB_PROCESS_TERMINATED_BY_API) return;
  const char* cause = reason == WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT
                          ? "it exceeded its memory limit"
                          : "it crashed";
  std::fprintf(stderr, "xelvo-media-server: the page's web process ended (%s); reloading\n", cause);
  webkit_web_view_reload(view);
}

WebKitWebView* on_automation_create_web_view(WebKitAutomationSession*, gpointer view) {
  return WEBKIT_WEB_VIEW(view);
}

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  WebKitApplicationInfo* info = webkit_application_info_new();
  webkit_application_info_set_name(info, kProductName);
  guint64 major = 0, minor = 0, micro = 0;
  gchar** parts = g_strsplit(kVersion, ".", 3);
  for (guint index = 0; parts[index] != nullptr; ++index) {
    guint64* part = index == 0 ? &major : index == 1 ? &minor : &micro;
    *part = g_ascii_strtoull(parts[index], nullptr, 10);
  }
  g_strfreev(parts);
  webkit_application_info_set_version(info, major, minor, micro);
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect(session, "create-web-view", G_CALLBACK(on_automation_create_web_view), view);
}

}  // namespace

WebKitWebView* create_page_view(CommandBridge& bridge, bool automation) {
  WebKitWebContext* context = create_web_context(bridge.app->process_state());
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  // Under automation only: the inspector for the driver, and the page's console on standard
  // output, where a failing end-to-end test shows it.
  WebKitSettings* settings = webkit_settings_new_with_settings(
      "enable-developer-extras", automation ? TRUE : FALSE,
      "enable-write-console-messages-to-stdout", automation ? TRUE : FALSE,
      "javascript-can-open-windows-automatically", FALSE, "enable-back-forward-navigation-gestures",
      FALSE, nullptr);
  auto* view = WEBKIT_WEB_VIEW(g_object_new(
      WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, "settings",
      settings, "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
  g_object_unref(settings);

  bridge.view = view;
  bridge.automation = automation;
  install_command_bridge(content, bridge);
  g_object_unref(content);  // the view keeps it
  g_signal_connect(view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
  g_signal_connect(view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), nullptr);
  if (automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), view);
  }
  g_object_unref(context);  // the view keeps it

  webkit_web_view_load_uri(view, kPageUrl);
  return view;
}

}  // namespace xelvo::shell
