#include "listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "stop_handshake.h"
#include "system_error.h"

namespace brenlo {
namespace {

constexpr const char* kGroup = "239.255.255.247";
constexpr uint16_t kPort = 8080;

}  // namespace

Listener::Listener(const std::vector<std::string>& interfaces)
    : interfaces(interfaces),
      worker([this] { running = false; },
             // In a forked child the socket is a copy that no worker serves.
             [this] {
                 running = false;
                 releaseSocket(sockfd);
             }) {}

Listener::~Listener() {
    worker.stopAndWaitForEnd();
    releaseSocket(sockfd);
}

void Listener::start() {
    auto ticket = worker.begin(!running);
    if (!ticket) return;

    // A socket left by a failed start would otherwise leak.
    releaseSocket(sockfd);

    sockfd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, IPPROTO_UDP);
    int descriptor = sockfd;
    if (descriptor < 0) throwSystemError("listener socket creation error", errno);

    int reuse = 1;
    if (::setsockopt(descriptor, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
        throwSystemError("listener socket reuse error", errno);
    }
    int flags = ::fcntl(descriptor, F_GETFL);
    if (flags < 0) throwSystemError("listener error getting socket flags", errno);
    if (::fcntl(descriptor, F_SETFL, flags | O_NONBLOCK) < 0) {
        throwSystemError("listener error setting socket to non-blocking", errno);
    }

    bind_address = sockaddr_in{};
    bind_address.sin_family = AF_INET;
    bind_address.sin_port = htons(kPort);
    bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(descriptor, reinterpret_cast<sockaddr*>(&bind_address), sizeof(bind_address)) < 0) {
        throwSystemError("listener socket bind error", errno);
    }

    for (const auto& entry : interfaces) {
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = inet_addr(kGroup);
        membership.imr_interface.s_addr = inet_addr(entry.c_str());
        if (::setsockopt(descriptor, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) < 0) {
            throwSystemError("listener add multicast membership error", errno);
        }
    }

    running = true;
    std::thread([this, ticket = std::move(*ticket)]() mutable {
        ticket.enterThread();
        runListener(*this);
    }).detach();
}

void Listener::stop() {
    running = false;
    awaitSocketClosed(sockfd, "listener socket close time out error");
}


}  // namespace brenlo
