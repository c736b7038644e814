#include "app/shell/command_bridge.hpp"

#include <gio/gio.h>
#include <sys/random.h>

#include <cerrno>

#include <optional>
#include <string_view>
#include <utility>

#include "app/shell/asset_scheme.hpp"
#include "app/shell/clip_save_dialog.hpp"
#include "app/shell/link_opener.hpp"
#include "app/shell/shell_identity.hpp"
#include "app/shell/start_up.hpp"
#include "common/errors.hpp"
#include "common/json.hpp"

namespace xelvo::shell {

namespace {

constexpr const char* kCommandChannel = "xelvo";
constexpr const char* kLinkChannel = "xelvoOpenLink";
constexpr std::string_view kTokenPlaceholder = "XELVO_BRIDGE_TOKEN";
constexpr const char* kRefused =
    "The application refused a message that did not come from its own page";

// The read-only commands that may wait on the network or on measuring many recordings; the
// window stays responsive meanwhile.
bool runs_in_background(std::string_view command) {
  return command == "media_status" || command == "storage_status" || command == "list_recordings";
}

// The message as JSON, or nothing unless it carries our token and our top frame shows our
// own origin.
std::optional<Json> accepted_message(JSCValue* value, const CommandBridge& bridge) {
  if (!is_page_origin(webkit_web_view_get_uri(bridge.view))) return std::nullopt;
  gchar* text = jsc_value_to_json(value, 0);
  if (text == nullptr) return std::nullopt;
  Json message = Json::parse(text, nullptr, false);
  g_free(text);
  if (!message.is_object()) return std::nullopt;
  auto token = message.find("token");
  if (token == message.end() || !token->is_string() || *token != bridge.token) {
    return std::nullopt;
  }
  return message;
}

Json answer_of(const CommandResult& result) {
  Json answer = Json::object();
  answer["ok"] = result.has_value();
  if (result) {
    answer["value"] = *result;
  } else {
    answer["error"] = result.error();
  }
  return answer;
}

// Only within the message's own handler: `context` is WebKit's, and it lets it go once the
// page has been quiet for a while.
void send_reply(WebKitScriptMessageReply* reply, JSCContext* context, const Json& answer) {
  const std::string text = answer.dump(-1, ' ', true, Json::error_handler_t::replace);
  JSCValue* value = jsc_value_new_string(context, text.c_str());
  webkit_script_message_reply_return_value(reply, value);
  g_object_unref(value);
}

// The longest file name suggested to the save dialog; the page makes it from a date.
constexpr std::size_t kMaxSuggestedNameBytes = 255;

// The page's clip export goes through the save dialog first: the file comes from the user's
// choice there, never from the page, whose own `target` is replaced. The command then runs
// in the background (it measures the session's segments); a cancelled dialog answers
// {"cancelled": true}.
void export_clip_to_chosen_file(CommandBridge& bridge, std::uint64_t id, std::string args_text) {
  Json args = Json::parse(args_text, nullptr, false);
  if (!args.is_object()) args = Json::object();
  std::string suggested = "clip.mp4";
  if (auto name = args.find("fileName");
      name != args.end() && name->is_string() && !name->get<std::string>().empty() &&
      name->get<std::string>().size() <= kMaxSuggestedNameBytes &&
      name->get<std::string>().find('/') == std::string::npos) {
    suggested = name->get<std::string>();
  }
  auto* parent = GTK_WINDOW(gtk_widget_get_toplevel(GTK_WIDGET(bridge.view)));
  choose_clip_file(
      parent, suggested, bridge.automation,
      [&bridge, id, args = std::move(args)](std::optional<std::filesystem::path> chosen) mutable {
        if (!chosen) {
          bridge.app->emit_answer(id, answer_of(CommandResult(Json{{"cancelled", true}})));
          return;
        }
        if (!is_valid_utf8(chosen->string())) {
          bridge.app->emit_answer(
              id,
              answer_of(CommandResult(
                  std::unexpect, "The clip cannot be saved under a name that is not valid UTF-8: " +
                                     display_path(*chosen))));
          return;
        }
        args["target"] = chosen->string();
        bridge.slow_commands.post(
            [dispatcher = bridge.dispatcher, app = bridge.app, args_text = args.dump(), id] {
              app->emit_answer(
                  id, answer_of(dispatcher->dispatch("export_clip", std::string_view(args_text),
                                                     *app, app->process_state())));
            });
      });
}

gboolean on_command(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                    gpointer data) {
  auto& bridge = *static_cast<CommandBridge*>(data);
  JSCContext* context = jsc_value_get_context(value);
  std::optional<Json> message = accepted_message(value, bridge);
  const Json* command = message ? &(*message)["command"] : nullptr;
  const Json* args = message ? &(*message)["args"] : nullptr;
  if (command == nullptr || !command->is_string() || !args->is_string()) {
    send_reply(reply, context, answer_of(std::unexpected(kRefused)));
    return TRUE;
  }
  std::string name = command->get<std::string>();
  std::string args_text = args->get<std::string>();

  if (name != "export_clip" && !runs_in_background(name)) {
    send_reply(reply, context,
               answer_of(bridge.dispatcher->dispatch(name, std::string_view(args_text), *bridge.app,
                                                     bridge.app->process_state())));
    return TRUE;
  }
  // A slow command is answered in two steps: at once with the number of its answer, and
  // with the answer itself as an event once the worker has it. Holding the reply (and
  // WebKit's script context with it) until then kept that context alive after WebKit had
  // let it go and made a new one; freeing it afterwards crashed the application inside
  // the script engine.
  const std::uint64_t id = ++bridge.last_answer_id;
  Json pending = Json::object();
  pending["ok"] = true;
  pending["pending"] = id;
  send_reply(reply, context, pending);
  if (name == "export_clip") {
    export_clip_to_chosen_file(bridge, id, std::move(args_text));
    return TRUE;
  }
  bridge.slow_commands.post([dispatcher = bridge.dispatcher, app = bridge.app,
                             name = std::move(name), args_text = std::move(args_text), id] {
    app->emit_answer(id, answer_of(dispatcher->dispatch(name, std::string_view(args_text), *app,
                                                        app->process_state())));
  });
  return TRUE;
}

// In the 4.1 API this signal still carries the value wrapped in a WebKitJavascriptResult.
void on_link(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
  auto& bridge = *static_cast<CommandBridge*>(data);
  G_GNUC_BEGIN_IGNORE_DEPRECATIONS
  JSCValue* value = webkit_javascript_result_get_js_value(result);
  G_GNUC_END_IGNORE_DEPRECATIONS
  std::optional<Json> message = accepted_message(value, bridge);
  if (!message) return;
  auto url = message->find("url");
  if (url == message->end() || !url->is_string()) return;
  open_outside_link(url->get<std::string>());
}

std::string script_with_token(const char* resource, const std::string& token) {
  GBytes* bytes = g_resources_lookup_data(resource, G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    fail_start_up(std::string("The shell script is missing from the executable: ") + resource);
  }
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  std::string script(data, size);
  g_bytes_unref(bytes);
  for (std::size_t at = script.find(kTokenPlaceholder); at != std::string::npos;
       at = script.find(kTokenPlaceholder, at + token.size())) {
    script.replace(at, kTokenPlaceholder.size(), token);
  }
  return script;
}

void add_top_frame_script(WebKitUserContentManager* manager, const std::string& source) {
  WebKitUserScript* script =
      webkit_user_script_new(source.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

}  // namespace

std::string make_bridge_token() {
  unsigned char bytes[32];
  std::size_t filled = 0;
  while (filled < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + filled, sizeof bytes - filled, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) fail_start_up("Could not draw the page bridge's secret: " + last_os_error());
    filled += static_cast<std::size_t>(got);
  }
  std::string token;
  static constexpr char kHex[] = "0123456789abcdef";
  for (unsigned char byte : bytes) {
    token.push_back(kHex[byte >> 4]);
    token.push_back(kHex[byte & 0xf]);
  }
  return token;
}

void install_command_bridge(WebKitUserContentManager* manager, CommandBridge& bridge) {
  webkit_user_content_manager_register_script_message_handler_with_reply(manager, kCommandChannel,
                                                                         nullptr);
  g_signal_connect(manager, "script-message-with-reply-received::xelvo", G_CALLBACK(on_command),
                   &bridge);
  webkit_user_content_manager_register_script_message_handler(manager, kLinkChannel);
  g_signal_connect(manager, "script-message-received::xelvoOpenLink", G_CALLBACK(on_link), &bridge);
  add_top_frame_script(manager, script_with_token(kBridgeScriptResource, bridge.token));
  add_top_frame_script(manager, script_with_token(kLinkOpenerScriptResource, bridge.token));
}

}  // namespace xelvo::shell
