/*
 * Checks netmaskFromPrefix, which gives the dotted IPv4 mask for a prefix length from 0 to 32 and
 * an empty string for any other length. It also checks netmaskFrom, which takes a JSON number or
 * boolean as the prefix and throws nlohmann's type_error 302 for any other type.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <string>

#include "netutil/netmask.h"

using namespace brenlo;
using nlohmann::json;

namespace {

TEST(NetmaskFromPrefix, Table) {
    // For 23, the first 23 set bits fill two octets and seven bits of the third, 11111110, which
    // is 254.
    const std::pair<int32_t, const char*> cases[] = {
        {0, "0.0.0.0"},       {1, "128.0.0.0"},        {8, "255.0.0.0"},
        {23, "255.255.254.0"}, {24, "255.255.255.0"},  {31, "255.255.255.254"},
        {32, "255.255.255.255"}, {33, ""}, {-1, ""},   {INT32_MIN, ""}, {INT32_MAX, ""},
    };
    for (const auto& [length, mask] : cases) {
        EXPECT_EQ(netmaskFromPrefix(length), mask) << length;
    }
}

TEST(NetmaskFrom, TakesNumbersAndBooleans) {
    // Floating values are cut toward zero, so 24.9 gives 24, 32.99 gives 32, and true counts as 1.
    // Integers keep their low 32 bits: 2^32 + 16 gives 16, and a value with all 64 bits set leaves
    // 32 set bits, which is out of range.
    const std::pair<json, const char*> cases[] = {
        {24, "255.255.255.0"},
        {json(24u), "255.255.255.0"},
        {true, "128.0.0.0"},
        {false, "0.0.0.0"},
        {24.9, "255.255.255.0"},
        {-0.5, "0.0.0.0"},
        {32.99, "255.255.255.255"},
        {33.0, ""},
        {1e20, ""},
        {-1e20, ""},
        // Integers keep their low 32 bits.
        {(int64_t{1} << 32) + 16, "255.255.0.0"},
        {int64_t{1} << 32, "0.0.0.0"},
        {json(uint64_t{0xffffffffffffffff}), ""},
    };
    for (const auto& [value, mask] : cases) {
        EXPECT_EQ(netmaskFrom(value), mask) << value.dump();
    }
}

TEST(NetmaskFrom, RefusesOtherTypes) {
    const std::pair<json, const char*> cases[] = {
        {"24", "string"},
        {json::array({24}), "array"},
        {json::object({{"a", 24}}), "object"},
        {nullptr, "null"},
    };
    for (const auto& [value, type] : cases) {
        try {
            netmaskFrom(value);
            ADD_FAILURE() << value.dump() << " was taken";
        } catch (const json::type_error& error) {
            EXPECT_EQ(std::string(error.what()),
                      std::string("[json.exception.type_error.302] type must be number, but is ") + type);
        }
    }
}

}  // namespace
