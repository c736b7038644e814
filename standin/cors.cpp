/*
 * Adds cross-origin headers around a handler's answer. A preflight is answered without running the
 * handler, and both kinds of answer then pass through the same origin check.
 */
#include "standin/cors.hpp"

#include <algorithm>

namespace standin {
namespace {

void allow_origin(HttpAnswer& answer, const CorsPolicy& policy, const HttpRequest& request) {
  const auto& allowed = policy.allow_origins;
  // "*" anywhere in the list outweighs named origins. Credentials are not allowed with it, since
  // browsers reject that combination.
  if (std::find(allowed.begin(), allowed.end(), "*") != allowed.end()) {
    answer.headers.emplace_back("Access-Control-Allow-Origin", "*");
    return;
  }
  // A named origin is echoed only to itself, and caches must keep answers apart by origin.
  answer.headers.emplace_back("Vary", "Origin");
  if (!request.origin ||
      std::find(allowed.begin(), allowed.end(), *request.origin) == allowed.end()) {
    return;
  }
  answer.headers.emplace_back("Access-Control-Allow-Origin", *request.origin);
  answer.headers.emplace_back("Access-Control-Allow-Credentials", "true");
}

}  // namespace

HttpAnswer answer_with_cors(const CorsPolicy& policy, const HttpRequest& request,
                            const std::function<HttpAnswer()>& answer) {
  HttpAnswer result;
  if (request.method == "OPTIONS") {
    result.status = 204;
    result.headers = {{"Access-Control-Allow-Methods", policy.methods},
                      {"Access-Control-Allow-Headers", policy.headers}};
  } else {
    result = answer();
  }
  // Runs on error answers too, so an allowed page can read a 401.
  allow_origin(result, policy, request);
  return result;
}

}  // namespace standin
