#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace brenlo {

// The lowest "metric" per "dev" in the text of `ip route`. Lines without a
// device or without a metric of 0 or more do not count.
std::map<std::string, int32_t> readRouteMetrics(const std::string& text);

}  // namespace brenlo
