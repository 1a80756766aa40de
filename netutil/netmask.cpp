#include "netutil/netmask.h"

#include <limits>

namespace brenlo {

std::string netmaskFromPrefix(int32_t length) {
    if (length < 0 || length > 32) return {};
    uint32_t mask = length == 0 ? 0 : ~uint32_t{0} << (32 - length);
    std::string text;
    for (int shift = 24; shift >= 0; shift -= 8) {
        if (!text.empty()) text += '.';
        text += std::to_string((mask >> shift) & 0xff);
    }
    return text;
}

std::string netmaskFrom(const nlohmann::json& prefixlen) {
    // A fraction is dropped; a float beyond the 32-bit range has no defined
    // conversion to an integer, so it counts as out of range here.
    if (prefixlen.is_number_float()) {
        double value = prefixlen.get<double>();
        if (!(value > std::numeric_limits<int32_t>::min() - 1.0 &&
              value < std::numeric_limits<int32_t>::max() + 1.0)) {
            return {};
        }
        return netmaskFromPrefix(static_cast<int32_t>(value));
    }
    // Integers keep their low 32 bits, booleans count as 0 and 1, and any other
    // type raises the library's type error.
    return netmaskFromPrefix(prefixlen.get<int32_t>());
}

}  // namespace brenlo
