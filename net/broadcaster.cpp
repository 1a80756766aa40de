#include "broadcaster.h"

#include <arpa/inet.h>
#include <sys/socket.h>

#include <cerrno>

#include "system_error.h"

namespace brenlo {
namespace {

constexpr const char* kGroup = "239.255.255.247";
constexpr uint16_t kPort = 8080;

void setLoopback(int descriptor, bool enable) {
    int value = enable ? 1 : 0;
    if (::setsockopt(descriptor, IPPROTO_IP, IP_MULTICAST_LOOP, &value, sizeof(value)) < 0) {
        throwSystemError("IP_MULTICAST_LOOP error: ", errno);
    }
}

}  // namespace

Broadcaster::Broadcaster(const std::vector<std::string>& interfaces) : interfaces(interfaces) {
    group_address.sin_family = AF_INET;
    group_address.sin_port = htons(kPort);
    group_address.sin_addr.s_addr = inet_addr(kGroup);

    // On a failure `sockfds` closes what was opened, the failing socket included.
    for (const auto& entry : interfaces) {
        in_addr interface_address{};
        interface_address.s_addr = inet_addr(entry.c_str());

        Descriptor opened(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP));
        if (!opened.isOpen()) throwSystemError("broadcast socket creation error", errno);
        setLoopback(opened.get(), false);
        if (::setsockopt(opened.get(), IPPROTO_IP, IP_MULTICAST_IF, &interface_address, sizeof(interface_address)) <
            0) {
            throwSystemError("IP_MULTICAST_IF error: ", errno);
        }
        sockfds.push_back(std::move(opened));
    }
}

void Broadcaster::send(const std::string& text) {
    for (const auto& socket : sockfds) {
        ssize_t sent = ::sendto(socket.get(), text.data(), text.size(), 0,
                                reinterpret_cast<const sockaddr*>(&group_address), sizeof(group_address));
        // The other interfaces still get the datagram.
        if (sent < 0) reportError(systemError("send error", errno));
    }
}

void Broadcaster::enableLoopback(bool enable) {
    for (const auto& socket : sockfds) setLoopback(socket.get(), enable);
}

void Broadcaster::reportError(const std::exception& error) const {
    brenlo::reportError("Server exception: ", errorCallback, error);
}

}  // namespace brenlo
