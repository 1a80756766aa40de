#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace brenlo {

// One network interface as discovery found it. A plain value: every field may
// be read and assigned freely, and copies are independent.
struct Adapter {
    std::string name;
    std::string description;
    std::string ip_address;
    std::string gateway;
    std::string broadcast;
    std::string netmask;
    std::vector<std::string> dns;
    std::string mac_address;
    std::string type;
    bool dhcp = false;
    bool up = false;
    int32_t priority = 0;
};

}  // namespace brenlo
