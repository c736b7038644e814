/*
 * Answers read-only requests about paths that currently have a publisher, as JSON. Every request
 * is authorized first, then matched by path and last by method. Both the list and the single
 * answer combine a registry snapshot with the path's configuration entry, and a path lacking
 * either counts as absent.
 */
#include "standin/control_api.hpp"

#include "standin/auth.hpp"

namespace standin {

HttpAnswer json_error(int status, const std::string& message) {
  return HttpAnswer{status,
                    "application/json",
                    xelvo::Json{{"status", "error"}, {"error", message}}.dump(),
                    {},
                    {}};
}

// HTTP requires a 401 to name the scheme it expects, and browsers ask for a password only when
// they see this header.
HttpAnswer unauthorized() {
  HttpAnswer answer = json_error(401, "authentication error");
  answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"mediamtx\"");
  return answer;
}

namespace {

// Every path with a publisher, in name order, as one page holding them all.
HttpAnswer list_paths(const Config& config, const PathRegistry& registry) {
  xelvo::Json items = xelvo::Json::array();
  for (const auto& name : registry.names()) {
    // The publisher may have left since names() was called, so the snapshot decides.
    const PathState state = registry.snapshot(name);
    const PathEntry* entry = find_path(config, name);
    if (!state.publisher || entry == nullptr) continue;
    // Two names are passed because they can differ: a path served by the catch-all has its own
    // name and the entry name "all_others".
    items.push_back(path_status_json(name, entry->name, state));
  }
  const xelvo::Json page{{"pageCount", 1}, {"itemCount", items.size()}, {"items", items}};
  return HttpAnswer{200, "application/json", page.dump(), {}, {}};
}

}  // namespace

HttpAnswer answer_control_api(const Config& config, const PathRegistry& registry,
                              const HttpRequest& request) {
  // A header that cannot be parsed counts as no credentials, so such a client can still match a
  // user named "any".
  const auto credentials =
      request.authorization ? parse_basic_authorization(*request.authorization) : std::nullopt;
  // Comes before the path is looked at, so a client without the permission gets 401 everywhere and
  // cannot learn which paths exist.
  if (!is_authorized(config.users, Action::api, "", credentials, request.client_address)) {
    return unauthorized();
  }
  if (request.path == "/v3/paths/list") {
    if (request.method != "GET") return json_error(405, "method not allowed");
    return list_paths(config, registry);
  }
  constexpr std::string_view prefix = "/v3/paths/get/";
  if (!request.path.starts_with(prefix) || request.path.size() == prefix.size()) {
    return json_error(404, "not found");
  }
  if (request.method != "GET") return json_error(405, "method not allowed");
  // The rest is taken whole, slashes included: "/v3/paths/get/live/cam1" asks for "live/cam1".
  const std::string name = request.path.substr(prefix.size());
  const PathEntry* entry = find_path(config, name);
  if (entry == nullptr) return json_error(404, "path not found");
  const PathState state = registry.snapshot(name);
  // The same answer as for an unconfigured path, so clients cannot tell the two apart.
  if (!state.publisher) return json_error(404, "path not found");
  return HttpAnswer{
      200, "application/json", path_status_json(name, entry->name, state).dump(), {}, {}};
}

}  // namespace standin
