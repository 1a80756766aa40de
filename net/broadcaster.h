#pragma once

#include <netinet/in.h>

#include <string>
#include <vector>

#include "callbacks.h"
#include "guarded.h"
#include "socket.h"

namespace brenlo {

// Sends text datagrams to the multicast group 239.255.255.247:8080, once out
// of each interface named by its IPv4 address. Runs on the caller's thread.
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

    void reportError(const std::exception& error) const;

    sockaddr_in group_address{};
    std::vector<std::string> interfaces;
    std::vector<Descriptor> sockfds;
    Callback<TextCallback> errorCallback;
};

}  // namespace brenlo
