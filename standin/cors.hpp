// Cross-origin access for pages on other origins, such as a website reading the control API
// or playing recordings: preflight requests are answered, and every answer names the origins
// allowed to read it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "standin/http_types.hpp"

namespace standin {

struct CorsPolicy {
  // "*" allows every origin; otherwise origins such as "https://example.com".
  std::vector<std::string> allow_origins;
  // What a page may use in its requests, for the preflight answer.
  std::string methods;
  std::string headers;
};

// Answers a preflight (OPTIONS) with 204 and what the policy allows, before any credentials
// are checked: browsers never send them with a preflight. Any other request gets `answer()`.
// Either way the answer carries the allowed origin when the request's origin is allowed.
HttpAnswer answer_with_cors(const CorsPolicy& policy, const HttpRequest& request,
                            const std::function<HttpAnswer()>& answer);

}  // namespace standin
