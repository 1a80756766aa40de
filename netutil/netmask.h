#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

namespace brenlo {

// "255.255.255.0" for 24; the empty text for a length outside 0..32.
std::string netmaskFromPrefix(int32_t length);

// The netmask for the "prefixlen" member of an address entry: a number or a
// boolean, else the JSON library's type error 302.
std::string netmaskFrom(const nlohmann::json& prefixlen);

}  // namespace brenlo
