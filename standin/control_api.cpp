#include "standin/control_api.hpp"

#include "standin/auth.hpp"

namespace standin {

HttpAnswer json_error(int status, const std::string& message) {
  return HttpAnswer{status, "application/json", xelvo::Json{{"error", message}}.dump(), {}, {}};
}

HttpAnswer unauthorized() {
  HttpAnswer answer = json_error(401, "authentication error");
  answer.headers.emplace_back("WWW-Authenticate", "Basic realm=\"mediamtx\"");
  return answer;
}

HttpAnswer answer_control_api(const Config& config, const PathRegistry& registry,
                              const HttpRequest& request) {
  const auto credentials =
      request.authorization ? parse_basic_authorization(*request.authorization) : std::nullopt;
  if (!is_authorized(config.users, Action::api, "", credentials, request.client_address)) {
    return unauthorized();
  }
  constexpr std::string_view prefix = "/v3/paths/get/";
  if (!request.path.starts_with(prefix) || request.path.size() == prefix.size()) {
    return json_error(404, "not found");
  }
  if (request.method != "GET") return json_error(405, "method not allowed");
  const std::string name = request.path.substr(prefix.size());
  const PathEntry* entry = find_path(config, name);
  if (entry == nullptr) return json_error(404, "path '" + name + "' is not configured");
  const PathState state = registry.snapshot(name);
  if (!state.publisher) return json_error(404, "no one is publishing to path '" + name + "'");
  return HttpAnswer{
      200, "application/json", path_status_json(name, entry->name, state).dump(), {}, {}};
}

}  // namespace standin
