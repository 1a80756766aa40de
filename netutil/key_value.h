#pragma once

#include <map>
#include <string>

namespace brenlo {

// Reads lines of "key: value" (as `nmcli device show` prints them) into a map.
// Lines that do not have that shape are skipped; a later key replaces an
// earlier one. Never throws on any input (only for lack of memory).
std::map<std::string, std::string> parseKeyValues(std::string text);

}  // namespace brenlo
