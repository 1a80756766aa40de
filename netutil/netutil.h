#pragma once

#include <vector>

#include "netutil/adapter.h"

namespace brenlo {

// Lists the host's network interfaces from the output of `ip` and `nmcli`.
class NetUtil {
public:
    // One record per interface of `ip -j addr`, in its order. Throws the JSON
    // library's parse and type errors and "popen() failed!"; nothing is caught.
    std::vector<Adapter> getAllAdapters() const;
};

}  // namespace brenlo
