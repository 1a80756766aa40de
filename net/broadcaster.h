#pragma once

#include <netinet/in.h>

#include <exception>
#include <string>
#include <vector>

#include "common/callbacks.h"
#include "common/descriptor.h"
#include "common/guarded.h"

namespace brenlo {

// Sends text datagrams to the multicast group (net/multicast.h), once out of
// each interface named by its IPv4 address. Runs on the caller's thread.
class Broadcaster {
public:
    // Opens one socket per interface, multicast loopback off; throws on the
    // first failure with nothing left open.
    explicit Broadcaster(const std::vector<std::string>& interfaces);
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

    // One datagram per socket; a failed socket is reported, not thrown.
    void send(const std::string& text);
    void enableLoopback(bool enable);

    Callback<TextCallback> errorCallback;

private:
    void reportError(const std::exception& error) const;

    sockaddr_in group_address_{};
    std::vector<Descriptor> sockets_;  // one per interface, in the caller's order
};

}  // namespace brenlo
