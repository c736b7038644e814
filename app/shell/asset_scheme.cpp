/*
 * Answers the web view's requests for the page's own scheme. A request must first match the page's
 * origin and then pass the path checks; after that, recording paths go to serve_recording and the
 * rest are looked up in the executable's resources. Page files leave with the security headers,
 * and refusals end the request with a GIO error. The process state given at registration reaches
 * each request as a plain pointer.
 */
#include "app/shell/asset_scheme.hpp"

#include <gio/gio.h>
#include <libsoup/soup.h>

#include <string>
#include <string_view>

#include "app/shell/recording_scheme.hpp"
#include "app/shell/shell_identity.hpp"

namespace xelvo::shell {

namespace {

// Suffixes are compared with case, and an unknown one gives a generic binary type. The answer
// matters because serve sends nosniff, which tells WebKit not to guess a better type.
const char* content_type_of(std::string_view path) {
  struct Type {
    std::string_view suffix;
    const char* type;
  };
  static constexpr Type kTypes[] = {
      {".html", "text/html"},      {".css", "text/css"},          {".js", "text/javascript"},
      {".mjs", "text/javascript"}, {".json", "application/json"}, {".svg", "image/svg+xml"},
      {".png", "image/png"},       {".ico", "image/x-icon"},      {".woff2", "font/woff2"},
      {".txt", "text/plain"},
  };
  for (const Type& type : kTypes) {
    if (path.ends_with(type.suffix)) return type.type;
  }
  return "application/octet-stream";
}

void finish_with_error(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  // WebKit does not take over the error, so it is freed here.
  g_error_free(error);
}

void serve(WebKitURISchemeRequest* request, gpointer state) {
  if (!is_page_origin(webkit_uri_scheme_request_get_uri(request))) {
    finish_with_error(request, G_IO_ERROR_PERMISSION_DENIED, "Not the application's origin");
    return;
  }
  std::string path = webkit_uri_scheme_request_get_path(request);
  if (path.empty() || path == "/") path = "/index.html";
  // WebKit resolves dot segments before we see the path; refuse any that remain.
  if (path.find("/..") != std::string::npos || path.find('\\') != std::string::npos) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "No such page file");
    return;
  }

  // This comes after the path checks, so they cover recordings as well, and before the resource
  // lookup.
  if (path.starts_with(kRecordingsPathPrefix)) {
    serve_recording(request, *static_cast<ProcessState*>(state), path);
    return;
  }

  GBytes* bytes = g_resources_lookup_data((std::string(kPageResourcePrefix) + path).c_str(),
                                          G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) {
    finish_with_error(request, G_IO_ERROR_NOT_FOUND, "No such page file");
    return;
  }
  const gsize size = g_bytes_get_size(bytes);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  // The stream holds its own reference to the bytes, so ours can go now.
  g_bytes_unref(bytes);

  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(size));
  webkit_uri_scheme_response_set_content_type(response, content_type_of(path));
  // With headers of our own, WebKit takes the type from them rather than from the line above.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", content_type_of(path));
  soup_message_headers_append(headers, "Content-Security-Policy", kContentSecurityPolicy);
  soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
  soup_message_headers_append(headers, "Referrer-Policy", "no-referrer");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  // The request keeps what it needs of the response, and the response of the stream; these calls
  // drop only our references.
  g_object_unref(response);
  g_object_unref(stream);
}

}  // namespace

void register_asset_scheme(WebKitWebContext* context, ProcessState& state) {
  // No destroy function is passed, because the state is borrowed and not owned by the context.
  webkit_web_context_register_uri_scheme(context, kPageScheme, serve, &state, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kPageScheme);
}

bool is_page_origin(const char* uri) {
  if (uri == nullptr) return false;
  GUri* parsed = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
  if (parsed == nullptr) return false;
  const char* host = g_uri_get_host(parsed);
  // Scheme, host, port and user info must all fit, so the right host with :8080 or user@ added is
  // refused. A port of -1 means that the URI names none. The host belongs to the parsed URI, so
  // the comparison has to finish before the unref.
  const bool ours = g_strcmp0(g_uri_get_scheme(parsed), kPageScheme) == 0 && host != nullptr &&
                    g_ascii_strcasecmp(host, kPageHost) == 0 && g_uri_get_port(parsed) == -1 &&
                    g_uri_get_userinfo(parsed) == nullptr;
  g_uri_unref(parsed);
  return ours;
}

}  // namespace xelvo::shell
