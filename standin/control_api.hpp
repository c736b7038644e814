// The control API: GET /v3/paths/get/<name>, behind HTTP Basic authentication of a user
// holding the api permission.
#pragma once

#include "standin/config.hpp"
#include "standin/http_types.hpp"
#include "standin/path_registry.hpp"

namespace standin {

HttpAnswer answer_control_api(const Config& config, const PathRegistry& registry,
                              const HttpRequest& request);

}  // namespace standin
