/*
 * Turns a request path into a page kind and a path name, then answers from resources compiled into
 * the program. Routing must come first: page_answer copies the route's path into a redirect as it
 * stands, relying on the name check made there. A path with neither a closing slash nor a known
 * suffix keeps the redirect kind it starts with.
 */
#include "standin/web_pages.hpp"

#include <gio/gio.h>

#include <array>
#include <utility>

#include "standin/config.hpp"

// Made by glib-compile-resources from standin/web/pages.gresource.xml.
extern "C" GResource* standin_web_get_resource();

namespace standin {
namespace {

// No entry ends with another, so their order does not matter.
constexpr std::array<std::pair<std::string_view, PageRoute::Kind>, 3> kSuffixes = {{
    {"/publish", PageRoute::Kind::publish_page},
    {"/reader.js", PageRoute::Kind::reader_script},
    {"/publisher.js", PageRoute::Kind::publisher_script},
}};

struct PageFile {
  const char* resource;
  const char* content_type;
};

PageFile file_of(PageRoute::Kind kind) {
  switch (kind) {
    case PageRoute::Kind::publish_page:
      return {"/io/xelvo/standin/publish.html", "text/html; charset=utf-8"};
    // One script holds both classes, so that loading either name is enough.
    case PageRoute::Kind::reader_script:
    case PageRoute::Kind::publisher_script:
      return {"/io/xelvo/standin/webrtc_client.js", "text/javascript; charset=utf-8"};
    // Serves the read page; page_answer handles redirects before asking for a file.
    default:
      return {"/io/xelvo/standin/read.html", "text/html; charset=utf-8"};
  }
}

}  // namespace

std::optional<PageRoute> route_page_request(std::string_view request_path) {
  if (!request_path.starts_with("/")) return std::nullopt;
  std::string_view rest = request_path.substr(1);
  PageRoute route{PageRoute::Kind::redirect, {}};
  // Tested before the suffixes, so /cam/publish is the publish page of cam, but /cam/publish/ asks
  // to read a path named cam/publish.
  if (rest.ends_with("/")) {
    route.kind = PageRoute::Kind::read_page;
    rest.remove_suffix(1);
  } else {
    for (const auto& [suffix, kind] : kSuffixes) {
      if (rest.ends_with(suffix)) {
        route.kind = kind;
        rest.remove_suffix(suffix.size());
        break;
      }
    }
  }
  if (!is_valid_path_name(rest)) return std::nullopt;
  route.path = rest;
  return route;
}

HttpAnswer page_answer(const PageRoute& route, std::string_view query_text) {
  if (route.kind == PageRoute::Kind::redirect) {
    if (query_text.size() > kMaxPageQuery) return json_error(414, "the query is too long");
    // Path names hold only characters that need no encoding in a URL.
    std::string location = "/" + route.path + "/";
    // For the path cam and the query muted=1 this gives /cam/?muted=1.
    if (!query_text.empty()) location += "?" + std::string(query_text);
    HttpAnswer answer{301, "", "", {}, {}};
    answer.headers = {{"Location", location}};
    return answer;
  }
  const PageFile file = file_of(route.kind);
  GBytes* bytes = g_resource_lookup_data(standin_web_get_resource(), file.resource,
                                         G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
  if (bytes == nullptr) return json_error(500, "the page is missing from this build");
  gsize size = 0;
  const auto* data = static_cast<const char*>(g_bytes_get_data(bytes, &size));
  // The body is copied here, so the resource bytes can be released before the answer is sent.
  HttpAnswer answer{200, file.content_type, std::string(data, size), {}, {}};
  g_bytes_unref(bytes);
  // A new build's pages take effect at once; they are small.
  answer.headers = {{"Cache-Control", "no-cache"}};
  return answer;
}

}  // namespace standin
