// The JSON type of the whole backend. Ordered, because every result object is written with
// its members in a fixed order.
#pragma once

#include <nlohmann/json.hpp>

namespace xelvo {
using Json = nlohmann::ordered_json;
}  // namespace xelvo
