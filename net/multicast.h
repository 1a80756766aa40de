#pragma once

#include <cstdint>

namespace brenlo {

// The group and port that the broadcaster sends to and the listener joins.
constexpr const char* kMulticastGroup = "239.255.255.247";
constexpr std::uint16_t kMulticastPort = 8080;

}  // namespace brenlo
