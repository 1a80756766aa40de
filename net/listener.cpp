/*
 * Sets up the listener's worker. It opens a UDP socket, makes its address reusable, binds the
 * multicast port on every local address and joins the group on each given interface. It then
 * repeats receivePass until stopped, and stop() waits for the socket's close.
 */
#include "net/listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cerrno>

#include "net/multicast.h"
#include "net/socket.h"
#include "net/system_error.h"

namespace brenlo {
namespace {

void bindAndJoin(int socket, const std::vector<std::string>& interfaces) {
    int reuse = 1;
    // With SO_REUSEADDR, other sockets can bind the same multicast port too.
    if (::setsockopt(socket, SOL_SOCKET, SO_REUSEADDR, &reuse, sizeof(reuse)) < 0) {
        throwSystemError("listener socket reuse error", errno);
    }

    sockaddr_in bind_address{};
    bind_address.sin_family = AF_INET;
    bind_address.sin_port = htons(kMulticastPort);
    bind_address.sin_addr.s_addr = htonl(INADDR_ANY);
    if (::bind(socket, reinterpret_cast<sockaddr*>(&bind_address), sizeof(bind_address)) < 0) {
        throwSystemError("listener socket bind error", errno);
    }

    // There is one membership per listed interface, and the first join that fails throws.
    for (const auto& entry : interfaces) {
        ip_mreq membership{};
        membership.imr_multiaddr.s_addr = inet_addr(kMulticastGroup);
        membership.imr_interface.s_addr = inet_addr(entry.c_str());
        if (::setsockopt(socket, IPPROTO_IP, IP_ADD_MEMBERSHIP, &membership, sizeof(membership)) < 0) {
            throwSystemError("listener add multicast membership error", errno);
        }
    }
}

}  // namespace

Listener::Listener(const std::vector<std::string>& interfaces)
    : worker(running, "Listener exception: ", errorCallback), interfaces_(interfaces) {}

void Listener::start() {
    // The worker takes three steps in order: open the socket, set it up, then the pass it repeats.
    worker.start([] { return openSocket(SOCK_DGRAM, IPPROTO_UDP, "listener socket creation error"); },
                 [this](int socket) { bindAndJoin(socket, interfaces_); },
                 [this](int socket, WorkerReports&) { receivePass(*this, socket); });
}

void Listener::stop() {
    worker.stop("listener socket close time out error");
}

}  // namespace brenlo
