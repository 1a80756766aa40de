#include "net/broadcaster.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/multicast.h"
#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

void setLoopback(int socket, bool enable) {
    int value = enable ? 1 : 0;
    if (::setsockopt(socket, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value)) < 0) {
        throwSystemError("IP_MULTICAST_LOOP error: ", errno);
    }
}

}  // namespace

Broadcaster::Broadcaster(const std::vector<std::string>& interfaces) {
    group_address_.sin_family = AF_INET;
    group_address_.sin_port = htons(kMulticastPort);
    group_address_.sin_addr.s_addr = inet_addr(kMulticastGroup);

    // On a failure `sockets_` closes what was opened, the failing socket included.
    for (const auto& entry : interfaces) {
        in_addr interface_address{};
        interface_address.s_addr = inet_addr(entry.c_str());

        Descriptor opened =
            openSocket(SOCK_DGRAM, IPPROTO_UDP, "broadcast socket creation error", SocketMode::blocking);
        setLoopback(opened.get(), false);
        if (::setsockopt(opened.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof(interface_address)) <
            0) {
            throwSystemError("IP_MULTICAST_IF error: ", errno);
        }
        sockets_.push_back(std::move(opened));
    }
}

void Broadcaster::send(const std::string& text) {
    for (const auto& socket : sockets_) {
        ssize_t sent = ::sendto(socket.get(), text.data(), text.size(), 0,
                                reinterpret_cast<const sockaddr*>(&group_address_), sizeof(group_address_));
        // The other interfaces still get the datagram.
        if (sent < 0) reportError(systemError("send error", errno));
    }
}

void Broadcaster::enableLoopback(bool enable) {
    for (const auto& socket : sockets_) setLoopback(socket.get(), enable);
}

void Broadcaster::reportError(const std::exception& error) const {
    // The server's prefix, not a slip: the broadcaster's reports have always
    // read like the server's, and whoever watches them matches this text.
    brenlo::reportError("Server exception: ", errorCallback, error);
}

}  // namespace brenlo
